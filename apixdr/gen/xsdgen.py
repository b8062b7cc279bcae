#!/usr/bin/env python3
"""Generates the request schemas of machine services from the device-API type definitions.

For every device call of the call catalogue (CallData.csv; the PC's own programs are left out)
writes OUTDIR/<call>.xsd: target namespace "<call>.xsd", the global elements RequestType and
ParameterList, the latter of the call's request type. Requests carry their parameters in the
codecs' XML layout: a record's fields as elements in order; an enumeration as an element named
by the value's name holding the number; a union as its discriminant element followed by the
element "<union>Union" holding the arm; a sequence's items as "value" elements under an element
with array="true"; a fixed array's items as "value" elements; byte strings in hexadecimal.
simpleTypes (enumerations and primitives) come first, then the complexTypes, each after the
types it uses, then ParameterList. A type that this layout cannot carry (fixed-length opaque,
optional values) ends the run with an error. Files whose content is unchanged are not rewritten.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xdrgen  # noqa: E402

XSD_PRIMITIVES = {
    'Boolean': 'xs:boolean', 'Enum': 'xs:int', 'Integer': 'xs:short', 'LongInteger': 'xs:int',
    'UINT': 'xs:int', 'LongNatural': 'xs:unsignedInt', 'Natural': 'xs:unsignedShort',
    'ShortInteger': 'xs:byte', 'ShortNatural': 'xs:unsignedByte', 'Float': 'xs:float',
    'LongNatural2': 'xs:float', 'LongFloat': 'xs:double',
}
PC_PROGRAMS = {0x20000035, 0x20000013}
UNBOUNDED = 0xFFFF
NO_DATA = 'NoData'  # a field without data: an empty element


class Inexpressible(Exception):
    pass


class Schema:
    """The definitions one request type needs, in the order they must appear."""

    def __init__(self, model):
        self.model = model
        self.simple = []      # xsd text, in order
        self.complex = []     # xsd text, each after the types it uses
        self.named = {}       # schema type name -> done
        self.stack = []

    def resolve(self, name):
        """A plain typedef is the type it names (several names share one codec)."""
        while name in self.model.types:
            t = self.model.types[name]
            if t.kind == 'typedef' and t.body.form == 'plain':
                name = t.body.type
                continue
            break
        return name

    def type_ref(self, name):
        """The schema type of an element holding a value of the model type."""
        name = self.resolve(name)
        if name in xdrgen.PRIMITIVES:
            if name == 'Void':
                raise Inexpressible('a Void value')
            if name not in self.named:
                self.named[name] = True
                self.simple.append('  <xs:simpleType name="%s"><xs:restriction base="%s"/></xs:simpleType>'
                                   % (name, XSD_PRIMITIVES[name]))
            return name
        t = self.model.types[name]
        if name in self.stack:
            raise Inexpressible('%s contains itself' % name)
        self.stack.append(name)
        try:
            if t.kind == 'enum':
                return self.enum(t)
            if t.kind == 'struct':
                return self.struct(t)
            if t.kind == 'union':
                return self.union(t)
            return self.typedef(t)
        finally:
            self.stack.pop()

    def enum(self, t):
        ref = t.name + '.value'
        if ref in self.named:
            return ref
        self.named[ref] = True
        self.simple.append('  <xs:simpleType name="%s"><xs:restriction base="xs:int"/></xs:simpleType>'
                           % t.name)
        names, seen = [], set()
        for vname, _ in t.values:
            if vname == t.name + '_UNNAMED' or vname in seen:
                continue
            seen.add(vname)
            names.append(vname)
        names.append('Error_in_Function')  # how a value without a name renders
        items = ''.join('<xs:element name="%s" type="%s"/>' % (n, t.name) for n in names)
        self.complex.append('  <xs:complexType name="%s"><xs:choice>%s</xs:choice></xs:complexType>'
                            % (ref, items))
        return ref

    def element(self, d, owner):
        """The element declaration of a field or an arm; None for an arm without data."""
        if d.name is None:
            return None
        if d.form == 'void':
            if NO_DATA not in self.named:
                self.named[NO_DATA] = True
                self.complex.append('  <xs:complexType name="%s"><xs:sequence/></xs:complexType>' % NO_DATA)
            return '<xs:element name="%s" type="%s" minOccurs="0"/>' % (d.name, NO_DATA)
        return '<xs:element name="%s" type="%s"/>' % (d.name, self.decl_ref(d, owner))

    def decl_ref(self, d, owner):
        if d.form == 'plain':
            return self.type_ref(d.type)
        if d.form == 'string':
            return 'xs:string'
        if d.form == 'bytes':
            return 'xs:hexBinary'
        if d.form in ('seq', 'array'):
            item = self.type_ref(d.type)
            if d.form == 'seq':
                ref = '%s.seq' % item if d.bound >= UNBOUNDED else '%s.seq.%d' % (item, d.bound)
                occurs = 'minOccurs="0" maxOccurs="%s"' % ('unbounded' if d.bound >= UNBOUNDED else d.bound)
                attr = '<xs:attribute name="array" type="xs:string"/>'
            else:
                ref = '%s.array.%d' % (item, d.bound)
                occurs = 'minOccurs="%d" maxOccurs="%d"' % (d.bound, d.bound)
                attr = ''
            if ref not in self.named:
                self.named[ref] = True
                self.complex.append('  <xs:complexType name="%s"><xs:sequence><xs:element name="value" '
                                    'type="%s" %s/></xs:sequence>%s</xs:complexType>' % (ref, item, occurs, attr))
            return ref
        raise Inexpressible('%s.%s: a %s field' % (owner, d.name, {'fopaque': 'fixed-length opaque',
                                                                    'optional': 'optional'}.get(d.form, d.form)))

    def struct(self, t):
        if t.name in self.named:
            return t.name
        items = [e for e in (self.element(d, t.name) for d in t.fields) if e]
        self.named[t.name] = True
        self.complex.append('  <xs:complexType name="%s"><xs:sequence>%s</xs:sequence></xs:complexType>'
                            % (t.name, ''.join(items)))
        return t.name

    def union(self, t):
        if t.name in self.named:
            return t.name
        disc = self.element(t.disc, t.name)
        arms, types = [], {}
        for _, d in t.arms:
            if d.form == 'void' or d.name is None:
                continue
            ref = self.decl_ref(d, t.name)
            if d.name in types:
                if types[d.name] != ref:
                    raise Inexpressible('%s: arm %s has two types' % (t.name, d.name))
                continue
            types[d.name] = ref
            arms.append('<xs:element name="%s" type="%s"/>' % (d.name, ref))
        wrapper = t.name + 'Union'
        self.complex.append('  <xs:complexType name="%s.arms"><xs:choice minOccurs="0">%s</xs:choice>'
                            '</xs:complexType>' % (t.name, ''.join(arms)))
        self.named[t.name] = True
        self.complex.append('  <xs:complexType name="%s"><xs:sequence>%s<xs:element name="%s" type="%s.arms"/>'
                            '</xs:sequence></xs:complexType>' % (t.name, disc, wrapper, t.name))
        return t.name

    def typedef(self, t):
        """A sequence, string or byte-string type: a named type of its own."""
        if t.name in self.named:
            return t.name
        d = t.body
        if d.form == 'string':
            self.simple.append('  <xs:simpleType name="%s"><xs:restriction base="xs:string"/></xs:simpleType>' % t.name)
        elif d.form == 'bytes':
            self.simple.append('  <xs:simpleType name="%s"><xs:restriction base="xs:hexBinary"/></xs:simpleType>'
                               % t.name)
        elif d.form in ('seq', 'array'):
            inner = self.decl_ref(d, t.name)
            # The sequence under its own name: the same items and attribute.
            self.complex.append(self.complex_copy(inner, t.name))
        else:
            raise Inexpressible('%s: a %s type' % (t.name, d.form))
        self.named[t.name] = True
        return t.name

    def complex_copy(self, ref, name):
        for text in self.complex:
            if text.startswith('  <xs:complexType name="%s">' % ref):
                return text.replace('name="%s"' % ref, 'name="%s"' % name, 1)
        raise Inexpressible('%s: no definition of %s' % (name, ref))


def schema_text(model, call, request_type):
    s = Schema(model)
    param = s.type_ref(request_type) if request_type else None
    lines = ['<?xml version="1.0"?>',
             '<!-- Generated from the device-API type definitions: the request %s. -->' % call,
             '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="%s.xsd" '
             'xmlns="%s.xsd">' % (call, call)]
    lines += s.simple + s.complex
    lines.append('  <xs:element name="RequestType" type="xs:string"/>')
    if param is None:
        lines.append('  <xs:complexType name="%s"><xs:sequence/></xs:complexType>' % NO_DATA)
        param = NO_DATA
    lines.append('  <xs:element name="ParameterList" type="%s"/>' % param)
    lines.append('</xs:schema>')
    return '\n'.join(lines) + '\n'


def read_catalogue(path):
    rows = []
    with open(path, encoding='utf-8') as fh:
        for number, line in enumerate(fh, 1):
            fields = line.split(',')
            if len(fields) < 7:
                raise xdrgen.XdrError('%s:%d: not six comma-terminated fields' % (path, number))
            rows.append((fields[0], int(fields[1]), fields[4]))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('all_x')
    ap.add_argument('catalogue')
    ap.add_argument('outdir')
    ap.add_argument('--stamp')
    a = ap.parse_args()
    try:
        model = xdrgen.Model(xdrgen.read_all(a.all_x))
        rows = read_catalogue(a.catalogue)
        for call, program, request_type in rows:
            if program in PC_PROGRAMS:
                continue
            if request_type and request_type not in model.types and request_type not in xdrgen.PRIMITIVES:
                raise xdrgen.XdrError('%s: unknown request type %s' % (call, request_type))
            try:
                text = schema_text(model, call, request_type)
            except Inexpressible as e:
                raise xdrgen.XdrError('%s (%s): cannot be written as a request: %s' % (call, request_type, e))
            xdrgen.put(os.path.join(a.outdir, call + '.xsd'), text)
    except (xdrgen.XdrError, OSError) as e:
        print('xsdgen: %s' % e, file=sys.stderr)
        return 1
    if a.stamp:
        with open(a.stamp, 'w', encoding='utf-8') as fh:
            fh.write('done\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
