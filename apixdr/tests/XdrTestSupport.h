// Helpers of the codec tests: values made from the type tables, coding runs, XML checks.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "apixdr/XdrPrimitives.h"
#include "apixdr/XdrTables.h"

namespace apixdr::test {

using Bytes = std::vector<uint8_t>;

// Fills the value at p (zeroed, t->size bytes) with a random value of type t: named enumerator
// values, 0/1 booleans, short sequences and strings (printable, with & < > among them). Deeper
// than maxDepth, sequences are empty and optional values absent. Release with FreeValue.
void FillValue(const XdrTypeInfo* t, void* p, std::mt19937& rng, int maxDepth = 3);
// Fills one field at p.
void FillField(const XdrField& f, void* p, std::mt19937& rng, int depth, int maxDepth);
// A new value of type t (std::calloc'd and filled).
void* MakeValue(const XdrTypeInfo* t, std::mt19937& rng, int maxDepth = 3);
// Runs the codec in free mode over the value, then frees the value itself.
void FreeValue(const XdrTypeInfo* t, void* v);

// Encodes v with proc into a buffer of the given capacity. Returns false when the codec fails.
bool Encode(XdrProc proc, void* v, Bytes* out, uint16_t capacity = 65535,
            std::string* xml = nullptr);
// Decodes the bytes (exactly their size, so ASan sees any read past them) with no address given.
// On success returns the root object and the rendered XML; on failure returns null.
void* Decode(XdrProc proc, const Bytes& in, std::string* xml = nullptr, uint16_t* used = nullptr,
             int* result = nullptr);

// True when "<r>" + xml + "</r>" is well-formed XML; error text otherwise.
bool WellFormed(const std::string& xml, std::string* error = nullptr);
// Values of the elements an XPath expression selects in "<r>" + xml + "</r>".
std::vector<std::string> XPathValues(const std::string& xml, const std::string& xpath);

std::string Hex(const Bytes& b);
Bytes FromHex(const std::string& hex);  // "00 00 00 02 ..." (blanks ignored)

// True when the type (or anything it contains) can never encode (LongFloat).
bool Unencodable(const XdrTypeInfo* t);

}  // namespace apixdr::test
