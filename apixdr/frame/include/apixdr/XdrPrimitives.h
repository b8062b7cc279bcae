// The fourteen primitive codecs and the composite operations of the codec frame.
//
// Calling convention of every codec: (stream, address of the value in memory, or null) -> 1 on
// success, 0 on failure; the stream's operation selects encode, decode or free. Given no address,
// a codec allocates its value (zero-filled, with std::calloc), publishes it as the stream's root
// object and codes into it; the caller releases it with std::free after running the same codec in
// free mode. A decode that fails releases everything it allocated (the root object too, which is
// then reset to null) and never reads past the stream's capacity.
#pragma once

#include <cstdint>

#include "apixdr/XdrStream.h"

extern "C" {

// Primitives: four bytes on the wire each (XdrVoid none, XdrString length + padded bytes).
int XdrBoolean(XdrStream* s, void* v);       // int32_t, "true" / "false"
int XdrEnum(XdrStream* s, void* v);          // int32_t, no text
int XdrInteger(XdrStream* s, void* v);       // int16_t
int XdrLongInteger(XdrStream* s, void* v);   // int32_t
int XdrUINT(XdrStream* s, void* v);          // int32_t (same as XdrLongInteger)
int XdrLongNatural(XdrStream* s, void* v);   // uint32_t
int XdrNatural(XdrStream* s, void* v);       // uint16_t
int XdrShortInteger(XdrStream* s, void* v);  // int8_t
int XdrShortNatural(XdrStream* s, void* v);  // uint8_t
int XdrFloat(XdrStream* s, void* v);         // float, no text
int XdrLongNatural2(XdrStream* s, void* v);  // float (same as XdrFloat)
int XdrLongFloat(XdrStream* s, void* v);     // always fails
int XdrVoid(XdrStream* s, void* v);          // always succeeds
int XdrString(XdrStream* s, void* v, uint16_t maxLength);  // v: char**

// Composite operations.
// Variable-length array: *elements (void**) holds *count (uint16_t) elements of elemSize bytes.
int XdrSequence(XdrStream* s, void* elements, uint16_t* count, uint32_t maxCount,
                uint32_t elemSize, XdrProc elemProc);
// Variable-length opaque: *data (uint8_t**) holds *length bytes.
int XdrBytes(XdrStream* s, void* data, uint16_t* length, uint32_t maxLength);
// Fixed-length opaque (also the body of strings).
int XdrOpaque(XdrStream* s, void* data, uint16_t length);
// Optional value: *value (void**) is null when absent.
int XdrOptional(XdrStream* s, void* value, uint32_t size, XdrProc proc);
// Fixed-length array of count elements in place.
int XdrFixedArray(XdrStream* s, void* first, uint32_t count, uint32_t elemSize, XdrProc proc);

}  // extern "C"
