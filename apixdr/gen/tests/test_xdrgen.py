"""Tests of the codec generator's reading of the XDR language subset and of its outputs."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import xdrgen  # noqa: E402

PRELUDE = '''
typedef bool Boolean;
typedef int LongInteger;
typedef unsigned int LongNatural;
typedef unsigned int Natural;
typedef float Float;
'''

MODULE = '''
/* comment */
enum Colour { red = 0, green = 2, blue = 5 };
typedef LongNatural AttributeId;
typedef string Name<20>;
typedef Colour ColourSeq<7>;
struct Inner { Natural n; Float f[3]; };
union Pick switch (AttributeId attribute) {
case 1:
case 2:
	Inner both;
case 3:
	void;
default:
	void;
};
struct Outer {
	void marker;
	/* NODATA-FIELD: dayOfWeek */
	Name name;
	string text<9>;
	opaque data<40>;
	opaque fixed[3];
	Inner *maybe;
	Pick pick;
	ColourSeq colours;
	Inner inners<4>;
};
'''


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        with open(os.path.join(d, 'prelude.x'), 'w') as fh:
            fh.write(PRELUDE)
        with open(os.path.join(d, 'mod.x'), 'w') as fh:
            fh.write(MODULE)
        with open(os.path.join(d, 'all.x'), 'w') as fh:
            fh.write('#include "prelude.x"\n#include "mod.x"\n')
        self.model = xdrgen.Model(xdrgen.read_all(os.path.join(d, 'all.x')))

    def tearDown(self):
        self.dir.cleanup()

    def test_forms_and_fields_without_data(self):
        outer = self.model.types['Outer']
        self.assertEqual([(f.name, f.form) for f in outer.fields], [
            ('marker', 'void'), ('dayOfWeek', 'void'), ('name', 'plain'), ('text', 'string'),
            ('data', 'bytes'), ('fixed', 'fopaque'), ('maybe', 'optional'), ('pick', 'plain'),
            ('colours', 'plain'), ('inners', 'seq')])
        self.assertEqual(outer.fields[3].bound, 9)
        # Nothing on the wire for the fields without data.
        self.assertEqual(self.model.minwire('Outer'), 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4)

    def test_union_labels_and_default(self):
        pick = self.model.types['Pick']
        self.assertEqual([labels for labels, _ in pick.arms], [[1, 2], [3], ['default']])
        cpp = xdrgen.write_module(self.model, 'mod', [pick])
        self.assertIn('kA_Pick[] = {{1, 1}, {2, 1}, {3, -1}}', cpp)
        self.assertIn(', -1, nullptr, 0, "PickUnion", 9}', cpp)

    def test_dependency_order_and_rpcgen_file(self):
        names = [t.name for t in self.model.order]
        self.assertLess(names.index('Inner'), names.index('Pick'))
        self.assertLess(names.index('ColourSeq'), names.index('Outer'))
        ordered = xdrgen.write_ordered_x(self.model, PRELUDE)
        self.assertNotIn('marker', ordered)
        self.assertNotIn('dayOfWeek', ordered)
        self.assertIn('opaque fixed[3];', ordered)

    def test_exports_and_header(self):
        vmap = xdrgen.write_map(self.model)
        for name in ('XdrOuter', 'XdrPick', 'XdrColour', 'XdrBoolean', 'XdrString', 'XdrVoid'):
            self.assertIn('    %s;\n' % name, vmap)
        self.assertIn('local:\n    *;', vmap)
        header = xdrgen.write_types_h(self.model)
        self.assertIn('::apixdr::XdrSeq<::apixdr::Inner> inners;', header)
        self.assertNotIn('marker', header)

    def test_errors_name_the_place(self):
        bad = os.path.join(self.dir.name, 'bad.x')
        for text, msg in [('struct A { Missing m; };', 'unknown type Missing'),
                          ('struct A { LongNatural a; ', 'unexpected end'),
                          ('union U switch (LongNatural d) { case 1: void; case 1: void; };',
                           'case 1 repeated'),
                          ('struct A { hyper h; };', 'not supported')]:
            with open(bad, 'w') as fh:
                fh.write(text)
            with open(os.path.join(self.dir.name, 'all.x'), 'w') as fh:
                fh.write('#include "prelude.x"\n#include "bad.x"\n')
            with self.assertRaises(xdrgen.XdrError) as cm:
                xdrgen.Model(xdrgen.read_all(os.path.join(self.dir.name, 'all.x')))
            self.assertIn(msg, str(cm.exception))


if __name__ == '__main__':
    unittest.main()
