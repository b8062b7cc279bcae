#!/usr/bin/env python3
"""Generates the device-API codecs from the XDR-language type definitions.

Reads all.x (its #include lines name the module files, prelude first) and writes into OUTDIR:
  include/apixdr/XdrTypes.h   in-memory forms of every type (namespace apixdr)
  include/apixdr/XdrCodecs.h  declarations of the exported codecs
  XdrTypeInfos.h              declarations of the type tables (internal)
  mod_<module>.cpp            tables and exported codecs of one module file
  XdrManifest.cpp             the list of every type table
  YarroApiXdr.map             linker version script: the exports and nothing else
  manifest.txt                one line per type: name, kind, wire minimum, bounds
  all_ordered.x               every type in one file, each after the types it uses (for rpcgen)
  rpcgen_table.c              name -> rpcgen routine and C size, for the differential test
Files whose content is unchanged are not rewritten.
"""

import argparse
import os
import random
import re
import sys

PRIMITIVES = {
    # name: (C++ type, table, wire minimum)
    'Boolean': ('int32_t', 'kXdrPrimBoolean', 4),
    'Enum': ('int32_t', 'kXdrPrimEnum', 4),
    'Integer': ('int16_t', 'kXdrPrimInteger', 4),
    'LongInteger': ('int32_t', 'kXdrPrimLongInteger', 4),
    'UINT': ('int32_t', 'kXdrPrimUINT', 4),
    'LongNatural': ('uint32_t', 'kXdrPrimLongNatural', 4),
    'Natural': ('uint16_t', 'kXdrPrimNatural', 4),
    'ShortInteger': ('int8_t', 'kXdrPrimShortInteger', 4),
    'ShortNatural': ('uint8_t', 'kXdrPrimShortNatural', 4),
    'Float': ('float', 'kXdrPrimFloat', 4),
    'LongNatural2': ('float', 'kXdrPrimLongNatural2', 4),
    'LongFloat': ('double', 'kXdrPrimLongFloat', 0),
    'Void': (None, 'kXdrPrimVoid', 0),
}
PRIM_EXPORTS = ['XdrBoolean', 'XdrEnum', 'XdrInteger', 'XdrLongInteger', 'XdrUINT',
                'XdrLongNatural', 'XdrNatural', 'XdrShortInteger', 'XdrShortNatural', 'XdrFloat',
                'XdrLongNatural2', 'XdrString', 'XdrLongFloat', 'XdrVoid']
# XDR base types as written in the prelude and where else they may appear.
BASE_TYPES = {'int': 'LongInteger', 'unsigned int': 'LongNatural', 'bool': 'Boolean',
              'float': 'Float', 'double': 'LongFloat', 'unsigned': 'LongNatural'}

CXX_KEYWORDS = set('''alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast
continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable namespace new
noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while xor xor_eq'''.split())


class XdrError(Exception):
    pass


class Decl:
    """A field, arm or typedef body: name, form and element type."""

    def __init__(self, name, form, type_=None, bound=None):
        self.name = name      # element name (None for a 'void;' arm)
        self.form = form      # plain seq array bytes fopaque string optional void
        self.type = type_     # element / value type name
        self.bound = bound    # int or None


class Type:
    def __init__(self, name, kind, module):
        self.name = name
        self.kind = kind      # enum struct union typedef
        self.module = module
        self.values = []      # enum: (name, value)
        self.fields = []      # struct: Decl
        self.disc = None      # union: Decl of the discriminant
        self.arms = []        # union: (labels, Decl); labels a list of ints, or ['default']
        self.body = None      # typedef: Decl
        self.text = ''        # source text (for all_ordered.x)


# ---------------------------------------------------------------- parsing

TOKEN = re.compile(r'\s*(?:(/\*.*?\*/)|(//[^\n]*)|([A-Za-z_][A-Za-z0-9_]*)|'
                   r'(-?0[xX][0-9a-fA-F]+|-?[0-9]+)|([{}()\[\]<>;:,=*]))', re.S)


NODATA_FIELD = re.compile(r'/\*\s*NODATA-FIELD:\s*([A-Za-z_][A-Za-z0-9_]*)\s*\*/$')


def tokenize(text, path):
    toks = []
    lines = []
    for i, line in enumerate(text.split('\n')):
        lines.append('' if line.lstrip().startswith(('#', '%')) else line)
    text = '\n'.join(lines)
    pos = 0
    n = len(text)
    while pos < n:
        m = TOKEN.match(text, pos)
        if not m:
            if text[pos:].strip() == '':
                break
            line = text.count('\n', 0, pos) + 1
            raise XdrError('%s:%d: unexpected text %r' % (path, line, text[pos:pos + 20]))
        pos = m.end()
        if m.group(1):
            # A field without data, written as a comment so that rpcgen skips it.
            nd = NODATA_FIELD.match(m.group(1))
            if nd:
                line = text.count('\n', 0, m.start()) + 1
                toks += [('void', line, m.start(), m.start()), (nd.group(1), line, m.start(),
                         m.start()), (';', line, m.end(), m.end())]
            continue
        if m.group(2):
            continue
        tok = m.group(3) or m.group(4) or m.group(5)
        toks.append((tok, text.count('\n', 0, m.start()) + 1, m.start(), m.end()))
    return toks


class Parser:
    def __init__(self, text, path, module, consts):
        self.text = text
        self.toks = tokenize(text, path)
        self.i = 0
        self.path = path
        self.module = module
        self.consts = consts

    def peek(self, k=0):
        j = self.i + k
        return self.toks[j][0] if j < len(self.toks) else None

    def err(self, msg):
        line = self.toks[min(self.i, len(self.toks) - 1)][1] if self.toks else 0
        raise XdrError('%s:%d: %s' % (self.path, line, msg))

    def take(self, want=None):
        if self.i >= len(self.toks):
            self.err('unexpected end of file')
        tok = self.toks[self.i][0]
        if want is not None and tok != want:
            self.err('expected %r, found %r' % (want, tok))
        self.i += 1
        return tok

    def ident(self):
        tok = self.take()
        if not re.match(r'[A-Za-z_]', tok):
            self.err('expected a name, found %r' % tok)
        return tok

    def number(self):
        tok = self.take()
        if re.match(r'-?[0-9]', tok):
            return int(tok, 0)
        if tok in self.consts:
            return self.consts[tok]
        self.err('expected a number, found %r' % tok)

    def parse(self):
        types = []
        while self.i < len(self.toks):
            start = self.toks[self.i][2]
            kw = self.take()
            if kw == 'enum':
                t = self.enum()
            elif kw == 'struct':
                t = self.struct()
            elif kw == 'union':
                t = self.union()
            elif kw == 'typedef':
                t = Type(None, 'typedef', self.module)
                t.body = self.decl(allow_void=False)
                t.name = t.body.name
                self.take(';')
            elif kw == 'const':
                name = self.ident()
                self.take('=')
                self.consts[name] = self.number()
                self.take(';')
                continue
            else:
                self.err('unexpected %r' % kw)
            end = self.toks[self.i - 1][3]
            t.text = self.text[start:end]
            types.append(t)
        return types

    def enum(self):
        t = Type(self.ident(), 'enum', self.module)
        self.take('{')
        nxt = 0
        while True:
            name = self.ident()
            if self.peek() == '=':
                self.take('=')
                nxt = self.number()
            t.values.append((name, nxt))
            nxt += 1
            if self.take() == '}':
                break
        self.take(';')
        return t

    def struct(self):
        t = Type(self.ident(), 'struct', self.module)
        self.take('{')
        while self.peek() != '}':
            t.fields.append(self.decl(allow_void=True, in_struct=True))
            self.take(';')
        self.take('}')
        self.take(';')
        return t

    def union(self):
        t = Type(self.ident(), 'union', self.module)
        self.take('switch')
        self.take('(')
        t.disc = self.decl(allow_void=False)
        self.take(')')
        self.take('{')
        while self.peek() != '}':
            labels = []
            while self.peek() in ('case', 'default'):
                if self.take() == 'case':
                    labels.append(self.number())
                else:
                    labels.append('default')
                self.take(':')
            if not labels:
                self.err('expected case or default')
            d = self.decl(allow_void=True)
            self.take(';')
            t.arms.append((labels, d))
        self.take('}')
        self.take(';')
        return t

    def typename(self):
        tok = self.take()
        if tok == 'unsigned':
            if self.peek() in ('int', 'long'):
                self.take()
            return 'LongNatural'
        if tok in BASE_TYPES:
            return BASE_TYPES[tok]
        if tok in ('hyper', 'quadruple', 'long', 'short', 'char'):
            self.err('type %r is not supported' % tok)
        return tok

    def decl(self, allow_void, in_struct=False):
        if self.peek() == 'void':
            self.take()
            if not allow_void:
                self.err('void not allowed here')
            if in_struct:  # a field without data: an empty element
                return Decl(self.ident(), 'void')
            if self.peek() not in (';',):
                return Decl(self.ident(), 'void')
            return Decl(None, 'void')
        if self.peek() == 'string':
            self.take()
            name = self.ident()
            self.take('<')
            bound = 0xFFFFFFFF if self.peek() == '>' else self.number()
            self.take('>')
            return Decl(name, 'string', None, bound)
        if self.peek() == 'opaque':
            self.take()
            name = self.ident()
            if self.peek() == '[':
                self.take('[')
                bound = self.number()
                self.take(']')
                return Decl(name, 'fopaque', None, bound)
            self.take('<')
            bound = 0xFFFFFFFF if self.peek() == '>' else self.number()
            self.take('>')
            return Decl(name, 'bytes', None, bound)
        tname = self.typename()
        if self.peek() == '*':
            self.take()
            return Decl(self.ident(), 'optional', tname)
        name = self.ident()
        if self.peek() == '[':
            self.take()
            bound = self.number()
            self.take(']')
            return Decl(name, 'array', tname, bound)
        if self.peek() == '<':
            self.take()
            bound = 0xFFFFFFFF if self.peek() == '>' else self.number()
            self.take('>')
            return Decl(name, 'seq', tname, bound)
        return Decl(name, 'plain', tname)


def read_all(all_x):
    folder = os.path.dirname(os.path.abspath(all_x))
    with open(all_x, encoding='utf-8') as fh:
        text = fh.read()
    files = re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.M)
    consts = {}
    modules = []
    for f in files:
        path = os.path.join(folder, f)
        with open(path, encoding='utf-8') as fh:
            src = fh.read()
        module = os.path.splitext(os.path.basename(f))[0]
        modules.append((module, Parser(src, path, module, consts).parse()))
    return modules


# ---------------------------------------------------------------- model

class Model:
    def __init__(self, modules):
        self.modules = []
        self.types = {}
        for module, types in modules:
            mine = []
            for t in types:
                if module == 'prelude':
                    if t.name not in PRIMITIVES and t.name != 'String':
                        raise XdrError('prelude: unknown primitive %s' % t.name)
                    continue
                if t.name in self.types or t.name in PRIMITIVES or t.name == 'String':
                    raise XdrError('%s: type %s defined twice' % (module, t.name))
                self.types[t.name] = t
                mine.append(t)
            if module != 'prelude':
                self.modules.append((module, mine))
        self.check()
        self.order = self.topo()
        self._minwire = {}

    def exists(self, name):
        return name in PRIMITIVES or name in self.types

    def check(self):
        for t in self.types.values():
            for d in self.decls(t):
                if d.type is not None and not self.exists(d.type):
                    raise XdrError('%s: unknown type %s' % (t.name, d.type))
                if d.type == 'String':
                    raise XdrError('%s: use string<N> instead of String' % t.name)
                if d.form in ('string', 'bytes', 'fopaque') and d.bound > 0xFFFF:
                    d.bound = 0xFFFF
                if d.form == 'seq' and d.bound > 0xFFFF:
                    d.bound = 0xFFFF
            if t.kind == 'union':
                if self.cxx_size_class(t.disc.type) != 4:
                    raise XdrError('%s: discriminant %s is not 32-bit' % (t.name, t.disc.type))
                seen = set()
                for labels, d in t.arms:
                    for l in labels:
                        if l in seen:
                            raise XdrError('%s: case %s repeated' % (t.name, l))
                        seen.add(l)

    def cxx_size_class(self, name):
        while True:
            if name in PRIMITIVES:
                return {'int16_t': 2, 'uint16_t': 2, 'int8_t': 1, 'uint8_t': 1}.get(
                    PRIMITIVES[name][0], 4)
            t = self.types[name]
            if t.kind == 'enum':
                return 4
            if t.kind == 'typedef' and t.body.form == 'plain':
                name = t.body.type
                continue
            return 0

    def decls(self, t):
        if t.kind == 'struct':
            return list(t.fields)
        if t.kind == 'union':
            return [t.disc] + [d for _, d in t.arms]
        if t.kind == 'typedef':
            return [t.body]
        return []

    def deps(self, t):
        return sorted({d.type for d in self.decls(t) if d.type in self.types})

    def topo(self):
        order, state = [], {}
        for module, types in self.modules:
            for t in types:
                self.visit(t, order, state, [])
        return order

    def visit(self, t, order, state, stack):
        s = state.get(t.name)
        if s == 2:
            return
        if s == 1:
            raise XdrError('types use each other in a cycle: %s' % ' -> '.join(stack + [t.name]))
        state[t.name] = 1
        for dep in self.deps(t):
            self.visit(self.types[dep], order, state, stack + [t.name])
        state[t.name] = 2
        order.append(t)

    def minwire(self, name):
        if name in PRIMITIVES:
            return PRIMITIVES[name][2]
        if name in self._minwire:
            return self._minwire[name]
        t = self.types[name]
        if t.kind == 'enum':
            w = 4
        elif t.kind == 'struct':
            w = sum(self.decl_minwire(d) for d in t.fields)
        elif t.kind == 'union':
            arms = [self.decl_minwire(d) for _, d in t.arms]
            w = 4 + (min(arms) if arms else 0)
        else:
            w = self.decl_minwire(t.body)
        self._minwire[name] = w
        return w

    def decl_minwire(self, d):
        if d.form == 'plain':
            return self.minwire(d.type)
        if d.form == 'array':
            return d.bound * self.minwire(d.type)
        if d.form == 'fopaque':
            return (d.bound + 3) // 4 * 4
        if d.form == 'void':
            return 0
        return 4


# ---------------------------------------------------------------- C++ output

def cname(name):
    return name + '_' if name in CXX_KEYWORDS else name


def qual(tname):
    return '::apixdr::' + tname


FORM_ENUM = {'plain': 'Plain', 'seq': 'Sequence', 'array': 'FixedArray', 'bytes': 'Bytes',
             'fopaque': 'FixedOpaque', 'string': 'String', 'optional': 'Optional', 'void': 'Void'}


def member_decl(d, mname):
    """C++ declaration of one member for a Decl, or None for a field without data."""
    if d.form == 'plain':
        return '%s %s;' % (qual(d.type), mname)
    if d.form == 'seq':
        return '::apixdr::XdrSeq<%s> %s;' % (qual(d.type), mname)
    if d.form == 'array':
        return '%s %s[%d];' % (qual(d.type), mname, d.bound)
    if d.form == 'bytes':
        return '::apixdr::XdrBytesForm %s;' % mname
    if d.form == 'fopaque':
        return 'uint8_t %s[%d];' % (mname, d.bound)
    if d.form == 'string':
        return 'char* %s;' % mname
    if d.form == 'optional':
        return '%s* %s;' % (qual(d.type), mname)
    return None


def union_member(t):
    names = {cname(t.disc.name)}
    m = 'u'
    while m in names:
        m += '_'
    return m


def write_types_h(model):
    out = ['// Generated by xdrgen.py: in-memory forms of the device-API types.',
           '#pragma once', '', '#include <cstdint>', '', '#include "apixdr/XdrTables.h"', '',
           'namespace apixdr {', '']
    for name, (ctype, _, _) in PRIMITIVES.items():
        if ctype:
            out.append('using %s = %s;' % (name, ctype))
    out.append('')
    for t in model.order:
        if t.kind in ('struct', 'union'):
            out.append('struct %s;' % t.name)
    out.append('')
    for t in model.order:
        if t.kind == 'enum':
            out.append('using %s = int32_t;' % t.name)
        elif t.kind == 'typedef':
            d = t.body
            if d.form == 'plain':
                out.append('using %s = %s;' % (t.name, qual(d.type)))
            elif d.form == 'seq':
                out.append('using %s = ::apixdr::XdrSeq<%s>;' % (t.name, qual(d.type)))
            elif d.form == 'array':
                out.append('using %s = %s[%d];' % (t.name, qual(d.type), d.bound))
            elif d.form == 'bytes':
                out.append('using %s = ::apixdr::XdrBytesForm;' % t.name)
            elif d.form == 'fopaque':
                out.append('using %s = uint8_t[%d];' % (t.name, d.bound))
            elif d.form == 'string':
                out.append('using %s = char*;' % t.name)
            elif d.form == 'optional':
                out.append('using %s = %s*;' % (t.name, qual(d.type)))
        elif t.kind == 'struct':
            out.append('struct %s {' % t.name)
            for d in t.fields:
                m = member_decl(d, cname(d.name))
                if m:
                    out.append('  ' + m)
            out.append('};')
        else:
            out.append('struct %s {' % t.name)
            out.append('  ' + member_decl(t.disc, cname(t.disc.name)))
            arms, seen = [], set()
            for _, d in t.arms:
                if d.form == 'void' or d.name in seen:
                    continue
                seen.add(d.name)
                arms.append('    ' + member_decl(d, cname(d.name)))
            if arms:
                out.append('  union {')
                out.extend(arms)
                out.append('  } %s;' % union_member(t))
            out.append('};')
    out += ['', '}  // namespace apixdr', '']
    return '\n'.join(out)


def write_codecs_h(model):
    out = ['// Generated by xdrgen.py: the exported codecs, "Xdr" + type name.',
           '#pragma once', '', '#include "apixdr/XdrPrimitives.h"', '', 'extern "C" {']
    for t in sorted(model.types.values(), key=lambda t: t.name):
        out.append('int Xdr%s(XdrStream* s, void* v);' % t.name)
    out += ['}', '']
    return '\n'.join(out)


def tinfo(name):
    if name in PRIMITIVES:
        return '&::apixdr::' + PRIMITIVES[name][1]
    return '&::apixdr::gen::kT_' + name


def write_infos_h(model):
    out = ['// Generated by xdrgen.py: the type tables (internal).', '#pragma once', '',
           '#include "apixdr/XdrTables.h"', '', 'namespace apixdr::gen {']
    for t in sorted(model.types.values(), key=lambda t: t.name):
        out.append('extern const XdrTypeInfo kT_%s;' % t.name)
    out += ['}  // namespace apixdr::gen', '']
    return '\n'.join(out)


PRIM_OPS = {'Boolean': 'Boolean', 'Enum': 'Enum', 'Integer': 'Integer',
            'LongInteger': 'LongInteger', 'UINT': 'LongInteger', 'LongNatural': 'LongNatural',
            'Natural': 'Natural', 'ShortInteger': 'ShortInteger', 'ShortNatural': 'ShortNatural',
            'Float': 'Float', 'LongNatural2': 'Float', 'LongFloat': 'Proc', 'Void': 'Proc'}


def resolve(model, name):
    """The type an alias chain ends at (a field always has an address, so an alias adds
    nothing to coding it)."""
    while name in model.types:
        t = model.types[name]
        if t.kind != 'typedef' or t.body.form != 'plain':
            break
        name = t.body.type
    return name


def field_op(model, d):
    if d.form != 'plain':
        return FORM_ENUM[d.form]
    name = resolve(model, d.type)
    if name in PRIMITIVES:
        return PRIM_OPS[name]
    kind = model.types[name].kind
    return {'enum': 'EnumType', 'struct': 'StructType', 'union': 'UnionType'}.get(kind,
                                                                               'WholeType')


class TagPool:
    """The tags "<name></name>" of one module in one array, padded so that the frame may copy
    kXdrTagPad bytes from the start of any tag."""

    def __init__(self):
        self.offsets = {}
        self.tags = []
        self.size = 0

    def ref(self, name):
        if name not in self.offsets:
            self.offsets[name] = self.size
            tag = '<%s></%s>' % (name, name)
            self.tags.append(tag)
            self.size += len(tag)
        return 'kTags + %d' % self.offsets[name]

    def decl(self):
        lines, line = [], ''
        for tag in self.tags:
            if line and len(line) + len(tag) > 90:
                lines.append('    "%s"' % line)
                line = ''
            line += tag
        lines.append('    "%s"' % line)
        return 'static const char kTags[%d + kXdrTagPad] =\n%s;' % (self.size, '\n'.join(lines))


# Unions with at least this many case labels find their arm by hashing.
ARM_INDEX_MIN = 8


def arm_index(values):
    """Multiplier and table size (bits) that give every case label its own slot
    (uint32(value) * mul) >> (32 - bits); the same for the same labels on every run."""
    n = len(values)
    bits = (2 * n - 1).bit_length()
    rng = random.Random(n)
    while True:
        for _ in range(2000):
            mul = rng.getrandbits(32) | 1
            if len({((v * mul) & 0xFFFFFFFF) >> (32 - bits) for v in values}) == n:
                return mul, bits
        bits += 1


def field_init(model, owner, d, offset_expr, pool):
    ftype = tinfo(resolve(model, d.type)) if d.type else 'nullptr'
    bound = d.bound if d.bound is not None else 0
    if d.form in ('seq', 'array', 'optional'):
        esize = 'sizeof(%s)' % qual(d.type)
    else:
        esize = '0'
    return '{"%s", %d, %s, %s, %du, %s, XdrForm::%s, XdrOp::%s, %s}' % (
        d.name, len(d.name), ftype, offset_expr, bound, esize, FORM_ENUM[d.form],
        field_op(model, d), pool.ref(d.name))


def write_module(model, module, types):
    out = ['// Generated by xdrgen.py from %s.x.' % module, '#include <cstddef>', '',
           '#include "XdrTypeInfos.h"', '#include "apixdr/XdrCodecs.h"',
           '#include "apixdr/XdrTypes.h"', '',
           '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', '',
           'namespace apixdr::gen {', '']
    exports = []
    head, out = out, []
    pool = TagPool()
    for t in types:
        n = t.name
        q = qual(n)
        size = 'sizeof(%s)' % q
        mw = model.minwire(n)
        if t.kind == 'enum':
            seen, names = set(), []
            for vname, val in sorted(t.values, key=lambda nv: nv[1]):
                # "<Enum>_UNNAMED" only holds the place of values that have no names.
                if val in seen or vname == n + '_UNNAMED':
                    continue
                seen.add(val)
                names.append('{%d, %d, "%s", %s}' % (val, len(vname), vname,
                                                            pool.ref(vname)))
            if names:
                out.append('static const XdrEnumName kN_%s[] = {%s};' % (n, ', '.join(names)))
            out.append('const XdrTypeInfo kT_%s = {"%s", Xdr%s, 4, 4, nullptr, nullptr, '''
                       'XdrKind::Enum, '
                       'XdrPrim::None, nullptr, 0, nullptr, 0, kXdrNoDefault, %s, %d, '
                       'nullptr, 0};' % (n, n, n, 'kN_%s' % n if names else 'nullptr',
                                         len(names)))
            runner = 'XdrRunEnum'
        elif t.kind == 'struct':
            fields = []
            for d in t.fields:
                off = '0' if d.form == 'void' else 'offsetof(%s, %s)' % (q, cname(d.name))
                fields.append('    ' + field_init(model, t, d, off, pool))
            if fields:
                out.append('static const XdrField kF_%s[] = {\n%s};' % (n, ',\n'.join(fields)))
            out.append('const XdrTypeInfo kT_%s = {"%s", Xdr%s, %s, %d, nullptr, nullptr, '''
                       'XdrKind::Struct, '
                       'XdrPrim::None, %s, %d, nullptr, 0, kXdrNoDefault, nullptr, 0, '
                       'nullptr, 0};' % (n, n, n, size, mw, 'kF_%s' % n if fields else 'nullptr',
                                      len(fields)))
            runner = 'XdrRunStruct'
        elif t.kind == 'union':
            um = union_member(t)
            fields = ['    ' + field_init(model, t, t.disc, '0', pool)]
            index, arms, default = {}, [], 'kXdrNoDefault'
            for labels, d in t.arms:
                if d.form == 'void':
                    fi = -1
                else:
                    key = d.name
                    if key not in index:
                        index[key] = len(fields)
                        fields.append('    ' + field_init(model, t, d,
                                                           'offsetof(%s, %s)' % (q, um), pool))
                    fi = index[key]
                for l in labels:
                    if l == 'default':
                        default = str(fi)
                    else:
                        arms.append((l, fi))
            arms.sort()
            for (a, _), (b, _) in zip(arms, arms[1:]):
                if a == b:
                    raise XdrError('%s: case %d repeated' % (n, a))
            out.append('static const XdrField kF_%s[] = {\n%s};' % (n, ',\n'.join(fields)))
            if arms:
                out.append('static const XdrArm kA_%s[] = {%s};' % (
                    n, ', '.join('{%d, %d}' % a for a in arms)))
            index = 'nullptr'
            if ARM_INDEX_MIN <= len(arms) <= 255:  # slots hold 1 + arm index in a byte
                mul, bits = arm_index([a for a, _ in arms])
                slots = [0] * (1 << bits)
                for k, (a, _) in enumerate(arms):
                    slots[((a * mul) & 0xFFFFFFFF) >> (32 - bits)] = k + 1
                out.append('static const uint8_t kS_%s[] = {%s};' % (
                    n, ', '.join(map(str, slots))))
                out.append('static const XdrArmIndex kI_%s = {%du, %d, kS_%s};' % (
                    n, mul, 32 - bits, n))
                index = '&kI_%s' % n
            out.append('const XdrTypeInfo kT_%s = {"%s", Xdr%s, %s, %d, %s, %s, '''
                       'XdrKind::Union, '
                       'XdrPrim::None, kF_%s, %d, %s, %d, %s, nullptr, 0, "%sUnion", %d};' % (
                           n, n, n, size, mw, pool.ref(n + 'Union'), index, n, len(fields),
                           'kA_%s' % n if arms else 'nullptr', len(arms), default, n,
                           len(n) + 5))
            runner = 'XdrRunUnion'
        else:
            d = t.body
            kind = {'seq': 'Sequence', 'string': 'String'}.get(d.form, 'Alias')
            d2 = Decl(n, d.form, d.type, d.bound)
            out.append('static const XdrField kF_%s[] = {%s};' % (n, field_init(model, t, d2,
                                                                                  '0', pool)))
            out.append('const XdrTypeInfo kT_%s = {"%s", Xdr%s, %s, %d, nullptr, nullptr, '''
                       'XdrKind::%s, '
                       'XdrPrim::None, kF_%s, 1, nullptr, 0, kXdrNoDefault, nullptr, 0, '
                       'nullptr, 0};' % (n, n, n, size, mw, kind, n))
            runner = 'XdrRun' + kind
        exports.append('int Xdr%s(XdrStream* s, void* v) { return %s(s, v, &kT_%s); }' % (
            n, runner, n))
    if pool.size:
        head.append(pool.decl())
    out = head + out
    out += ['', '}  // namespace apixdr::gen', '', 'using namespace apixdr;',
            'using namespace apixdr::gen;', '', 'extern "C" {'] + exports + ['}', '']
    return '\n'.join(out)


def write_manifest_cpp(model):
    names = sorted(model.types)
    out = ['// Generated by xdrgen.py: every type table.', '#include <cstring>', '',
           '#include "XdrTypeInfos.h"', '', 'namespace apixdr {', '',
           'namespace {', 'const XdrTypeInfo* const kAll[] = {']
    prims = ['&' + v[1] for v in PRIMITIVES.values()]
    out += ['    %s,' % p for p in prims]
    out += ['    &gen::kT_%s,' % n for n in names]
    out += ['};', '}  // namespace', '',
            'const XdrTypeInfo* const* XdrAllTypes(uint32_t* count) {',
            '  *count = sizeof kAll / sizeof kAll[0];', '  return kAll;', '}', '',
            'const XdrTypeInfo* XdrFindType(const char* name) {',
            '  for (const XdrTypeInfo* t : kAll)',
            '    if (std::strcmp(t->name, name) == 0) return t;', '  return nullptr;', '}', '',
            '}  // namespace apixdr', '']
    return '\n'.join(out)


def write_map(model):
    names = sorted(PRIM_EXPORTS + ['Xdr' + n for n in model.types])
    return '{\n  global:\n' + ''.join('    %s;\n' % n for n in names) + '  local:\n    *;\n};\n'


def write_manifest_txt(model):
    lines = []
    for n in sorted(model.types):
        t = model.types[n]
        kind = t.kind
        bounds = []
        if t.kind == 'typedef':
            kind = {'seq': 'sequence', 'string': 'string'}.get(t.body.form, 'alias')
            if t.body.bound is not None:
                bounds.append('%s:%d' % (t.body.form, t.body.bound))
        for d in (t.fields if t.kind == 'struct' else [d for _, d in t.arms]
                  if t.kind == 'union' else []):
            if d.bound is not None:
                bounds.append('%s.%s:%d' % (d.name, d.form, d.bound))
        lines.append('%s %s %d %s' % (n, kind, model.minwire(n), ' '.join(bounds)))
    return '\n'.join(lines) + '\n'


def write_ordered_x(model, prelude_text):
    out = ['/* All device-API types, each after the types it uses. */', prelude_text.strip(), '']
    for t in model.order:
        text = '\n'.join(l for l in t.text.split('\n')
                         if not re.match(r'\s*void\s+[A-Za-z_]\w*\s*;', l))
        text = re.sub(r'/\*.*?\*/', '', text, flags=re.S)
        text = '\n'.join(l for l in text.split('\n') if l.strip())
        out.append(text + '\n')
    return '\n'.join(out)


def write_rpcgen_table(model):
    out = ['/* Generated by xdrgen.py: rpcgen routines by type name. */',
           '#include <stddef.h>', '#include "all_ordered.h"', '',
           'struct RpcgenEntry { const char* name; xdrproc_t proc; size_t size; };',
           'const struct RpcgenEntry kRpcgenTypes[] = {']
    for n in sorted(model.types):
        out.append('  {"%s", (xdrproc_t)xdr_%s, sizeof(%s)},' % (n, n, n))
    out += ['};', 'const size_t kRpcgenTypeCount = sizeof kRpcgenTypes / sizeof kRpcgenTypes[0];',
            '']
    return '\n'.join(out)


def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding='utf-8') as fh:
            if fh.read() == text:
                return
    except OSError:
        pass
    with open(path, 'w', encoding='utf-8') as fh:
        fh.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('all_x')
    ap.add_argument('outdir')
    a = ap.parse_args()
    try:
        modules = read_all(a.all_x)
        model = Model(modules)
    except (XdrError, OSError) as e:
        print('xdrgen: %s' % e, file=sys.stderr)
        return 1
    o = a.outdir
    put(os.path.join(o, 'include/apixdr/XdrTypes.h'), write_types_h(model))
    put(os.path.join(o, 'include/apixdr/XdrCodecs.h'), write_codecs_h(model))
    put(os.path.join(o, 'XdrTypeInfos.h'), write_infos_h(model))
    for module, types in model.modules:
        put(os.path.join(o, 'mod_%s.cpp' % module), write_module(model, module, types))
    put(os.path.join(o, 'XdrManifest.cpp'), write_manifest_cpp(model))
    put(os.path.join(o, 'YarroApiXdr.map'), write_map(model))
    put(os.path.join(o, 'manifest.txt'), write_manifest_txt(model))
    folder = os.path.dirname(os.path.abspath(a.all_x))
    with open(os.path.join(folder, 'prelude.x'), encoding='utf-8') as fh:
        prelude = re.sub(r'/\*.*?\*/', '', fh.read(), flags=re.S)
    put(os.path.join(o, 'all_ordered.x'), write_ordered_x(model, prelude))
    put(os.path.join(o, 'rpcgen_table.c'), write_rpcgen_table(model))
    return 0


if __name__ == '__main__':
    sys.exit(main())
