"""Tests of the request schema generator: layout, order and the types it refuses."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import xdrgen  # noqa: E402
import xsdgen  # noqa: E402

PRELUDE = '''
typedef bool Boolean;
typedef int LongInteger;
typedef unsigned int LongNatural;
typedef unsigned int Natural;
'''

MODULE = '''
enum Colour { Colour_UNNAMED = 0, red = 1, green = 2 };
typedef Colour Hue;
typedef LongNatural AttributeId;
typedef LongNatural Ids<>;
struct Inner { Natural n; Hue hue; };
union Pick switch (AttributeId attribute) {
case 1:
case 2:
	Inner both;
case 3:
	void;
};
struct Params {
	/* NODATA-FIELD: dayOfWeek */
	string text<9>;
	opaque data<40>;
	Pick pick;
	Ids ids;
	Inner inners<4>;
	Boolean flags[2];
};
struct Maybe { Inner *inner; };
struct Fixed { opaque bytes[3]; };
'''


class SchemaTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        for name, text in (('prelude.x', PRELUDE), ('mod.x', MODULE),
                           ('all.x', '#include "prelude.x"\n#include "mod.x"\n')):
            with open(os.path.join(d, name), 'w') as fh:
                fh.write(text)
        self.model = xdrgen.Model(xdrgen.read_all(os.path.join(d, 'all.x')))

    def tearDown(self):
        self.dir.cleanup()

    def test_layout_and_order(self):
        text = xsdgen.schema_text(self.model, 'DoV1', 'Params')
        self.assertIn('targetNamespace="DoV1.xsd" xmlns="DoV1.xsd"', text)
        lines = text.splitlines()
        kinds = [('simple' if 'simpleType' in l else 'complex' if 'complexType' in l else 'other') for l in lines]
        # simpleTypes, then complexTypes, then the two elements, ParameterList last.
        self.assertEqual(kinds.index('complex'), len(kinds) - kinds[::-1].index('simple'))
        self.assertIn('<xs:element name="ParameterList" type="Params"/>', lines[-2])
        # An enumeration: its values (not the placeholder) and the unknown name.
        self.assertIn('<xs:complexType name="Colour.value"><xs:choice><xs:element name="red" type="Colour"/>'
                      '<xs:element name="green" type="Colour"/><xs:element name="Error_in_Function" '
                      'type="Colour"/></xs:choice></xs:complexType>', text)
        self.assertIn('<xs:element name="hue" type="Colour.value"/>', text)  # the typedef is its target
        # A union: discriminant, then the wrapper with a choice of arms (one per name).
        self.assertIn('<xs:complexType name="Pick"><xs:sequence><xs:element name="attribute" '
                      'type="LongNatural"/><xs:element name="PickUnion" type="Pick.arms"/>', text)
        self.assertEqual(text.count('<xs:element name="both"'), 1)
        # Sequences carry array="true"; a fixed array has exactly its items.
        self.assertIn('<xs:complexType name="Ids"><xs:sequence><xs:element name="value" type="LongNatural" '
                      'minOccurs="0" maxOccurs="unbounded"/></xs:sequence><xs:attribute name="array"', text)
        self.assertIn('<xs:complexType name="Inner.seq.4"><xs:sequence><xs:element name="value" type="Inner" '
                      'minOccurs="0" maxOccurs="4"/>', text)
        self.assertIn('name="value" type="Boolean" minOccurs="2" maxOccurs="2"/>', text)
        self.assertIn('<xs:element name="data" type="xs:hexBinary"/>', text)
        self.assertIn('<xs:element name="dayOfWeek" type="NoData" minOccurs="0"/>', text)
        # Every type is defined before it is used.
        defined = set()
        for line in lines:
            for used in [p.split('"')[1] for p in line.split('type=')[1:]]:
                if not used.startswith('xs:'):
                    self.assertIn(used, defined, line)
            if 'Type name="' in line:
                defined.add(line.split('Type name="')[1].split('"')[0])

    def test_types_without_a_request_form_are_refused(self):
        for request in ('Maybe', 'Fixed'):
            with self.assertRaises(xsdgen.Inexpressible):
                xsdgen.schema_text(self.model, 'DoV1', request)

    def test_a_call_without_parameters(self):
        text = xsdgen.schema_text(self.model, 'StopV1', '')
        self.assertIn('<xs:element name="ParameterList" type="NoData"/>', text)


if __name__ == '__main__':
    unittest.main()
