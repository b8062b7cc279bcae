/*
 * Codes values between memory and the big-endian wire and renders their XML text on the way, as
 * the stream's operation selects. The four-byte primitives are instances of one template. The
 * variable-size codecs move a length, count or presence flag first and then the body, through
 * XdrOpaque or the caller's codec. When a body fails to decode, they free the block they allocated
 * for it and null the pointer to it.
 */
#include "apixdr/XdrPrimitives.h"

#include <cstdlib>
#include <cstring>

#include "XdrFrameInternal.h"

namespace apixdr {

namespace {

// Writes runs of ordinary bytes in one piece and puts references between them. The text ends at
// the first zero byte although the wire carries them all: five bytes with a zero in third place
// render two.
void WriteEscaped(XdrStream* s, const uint8_t* p, size_t n) {
  const void* z = std::memchr(p, 0, n);
  if (z) n = size_t(static_cast<const uint8_t*>(z) - p);
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* ref;
    size_t len;
    switch (p[i]) {
      case '&': ref = "&amp;"; len = 5; break;
      case '<': ref = "&lt;"; len = 4; break;
      case '>': ref = "&gt;"; len = 4; break;
      default: continue;
    }
    s->m_xml.Write(reinterpret_cast<const char*>(p) + start, i - start);
    s->m_xml.Write(ref, len);
    start = i + 1;
  }
  s->m_xml.Write(reinterpret_cast<const char*>(p) + start, n - start);
}

// The outer remainder turns 4 into 0 for whole words: n = 5 gives 3, n = 8 gives 0.
inline uint32_t Padding(uint32_t n) { return (4 - n % 4) % 4; }

}  // namespace

}  // namespace apixdr

using namespace apixdr;

extern "C" {

int XdrBoolean(XdrStream* s, void* v) { return XdrPrimitive<int32_t, XdrText::Bool, true>(s, v); }
int XdrEnum(XdrStream* s, void* v) { return XdrPrimitive<int32_t, XdrText::None, true>(s, v); }
int XdrInteger(XdrStream* s, void* v) { return XdrPrimitive<int16_t, XdrText::Signed, true>(s, v); }
int XdrLongInteger(XdrStream* s, void* v) { return XdrPrimitive<int32_t, XdrText::Signed, true>(s, v); }
int XdrUINT(XdrStream* s, void* v) { return XdrPrimitive<int32_t, XdrText::Signed, true>(s, v); }
int XdrLongNatural(XdrStream* s, void* v) {
  return XdrPrimitive<uint32_t, XdrText::Unsigned, true>(s, v);
}
int XdrNatural(XdrStream* s, void* v) { return XdrPrimitive<uint16_t, XdrText::Unsigned, true>(s, v); }
int XdrShortInteger(XdrStream* s, void* v) { return XdrPrimitive<int8_t, XdrText::Signed, true>(s, v); }
int XdrShortNatural(XdrStream* s, void* v) {
  return XdrPrimitive<uint8_t, XdrText::Unsigned, true>(s, v);
}
// Renders nothing and leaves the newline flag alone, so a pending line break still comes before
// the next tag.
int XdrFloat(XdrStream* s, void* v) { return XdrPrimitive<float, XdrText::None, false>(s, v); }
int XdrLongNatural2(XdrStream* s, void* v) { return XdrPrimitive<float, XdrText::None, false>(s, v); }
int XdrLongFloat(XdrStream*, void*) { return 0; }
int XdrVoid(XdrStream*, void*) { return 1; }

int XdrString(XdrStream* s, void* v, uint16_t maxLength) {
  const int32_t op = s->m_nOperation;
  if (op == XdrStream::kFree) {
    if (v) {
      std::free(*static_cast<char**>(v));
      *static_cast<char**>(v) = nullptr;
    }
    return 1;
  }
  void* own = nullptr;
  if (!v) {
    v = own = XdrAllocRoot(s, sizeof(char*));
    if (!v) return 0;
  }
  char** sp = static_cast<char**>(v);
  if (op == XdrStream::kEncode) {
    if (*sp) {
      const size_t len = std::strlen(*sp);
      uint32_t n = len > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(len);
      // The length moves before the limit is checked, so an overlong string fails with its four
      // length bytes already in the buffer.
      if (s->TransferReversed(&n, 4) && len <= maxLength &&
          XdrOpaque(s, *sp, uint16_t(len)))
        return 1;
    }
  } else {
    uint32_t n = 0;
    // Body and padding must fit before anything is allocated: n = 5 needs 8 bytes. The test
    // against maxLength comes first and keeps n within 16 bits, so the sum cannot wrap.
    if (s->TransferReversed(&n, 4) && n <= maxLength && n + Padding(n) <= s->Remaining()) {
      char* p = static_cast<char*>(std::malloc(n + 1));
      if (p) {
        p[n] = 0;
        *sp = p;
        if (XdrOpaque(s, p, uint16_t(n))) return 1;
        std::free(p);
      }
    }
    *sp = nullptr;
  }
  // An encode given no address ends here too, since its new value holds a null string; XdrDropRoot
  // then leaves the root published.
  if (own) XdrDropRoot(s, own);
  return 0;
}

int XdrOpaque(XdrStream* s, void* data, uint16_t length) {
  if (s->m_nOperation == XdrStream::kFree) return 1;
  if (!s->Transfer(data, length)) return 0;
  // Rendered after the move, because a decode fills data only there.
  WriteEscaped(s, static_cast<const uint8_t*>(data), length);
  s->m_bNewlinePending = false;
  const uint32_t pad = Padding(length);
  if (!pad) return 1;
  // Encoding sends these zeros; decoding reads the padding into them and ignores it.
  uint8_t zeros[4] = {0, 0, 0, 0};
  return s->Transfer(zeros, uint16_t(pad));
}

int XdrBytes(XdrStream* s, void* data, uint16_t* length, uint32_t maxLength) {
  uint8_t** dp = static_cast<uint8_t**>(data);
  const int32_t op = s->m_nOperation;
  uint32_t n = *length;
  if (op == XdrStream::kDecode) n = 0;
  // In free mode XdrLongNatural returns 1 and leaves n at the stored length. Otherwise it also
  // renders the length as text ahead of the bytes.
  if (XdrLongNatural(s, &n) && (op == XdrStream::kFree || (n <= maxLength && n <= 0xFFFF))) {
    if (n == 0) {
      if (op == XdrStream::kDecode) {
        *length = 0;
        *dp = nullptr;
      }
      return 1;
    }
    if (op == XdrStream::kFree) {
      std::free(*dp);
      *dp = nullptr;
      *length = 0;
      return 1;
    }
    if (op == XdrStream::kEncode) return *dp ? XdrOpaque(s, *dp, uint16_t(n)) : 0;
    if (n + Padding(n) <= s->Remaining()) {
      uint8_t* p = static_cast<uint8_t*>(std::malloc(n));
      if (p) {
        *dp = p;
        *length = uint16_t(n);
        if (XdrOpaque(s, p, uint16_t(n))) return 1;
        std::free(p);
      }
    }
  }
  if (op == XdrStream::kDecode) {
    *length = 0;
    *dp = nullptr;
  }
  return 0;
}

int XdrOptional(XdrStream* s, void* value, uint32_t size, XdrProc proc) {
  void** vp = static_cast<void**>(value);
  const int32_t op = s->m_nOperation;
  // In free mode XdrBoolean leaves this as it is, so the pointer alone decides whether there is a
  // value to release.
  int32_t present = op == XdrStream::kDecode ? 0 : (*vp != nullptr);
  if (!XdrBoolean(s, &present)) {
    if (op == XdrStream::kDecode) *vp = nullptr;
    return 0;
  }
  if (!present) {
    *vp = nullptr;
    return 1;
  }
  if (op == XdrStream::kEncode) return proc(s, *vp);
  if (op == XdrStream::kFree) {
    const int r = proc(s, *vp);
    std::free(*vp);
    *vp = nullptr;
    return r;
  }
  void* p = std::calloc(1, size ? size : 1);
  if (!p) {
    *vp = nullptr;
    return 0;
  }
  *vp = p;
  // On failure only the block itself is freed here, so proc must already have released whatever it
  // attached inside.
  if (proc(s, p)) return 1;
  std::free(p);
  *vp = nullptr;
  return 0;
}

int XdrSequence(XdrStream* s, void* elements, uint16_t* count, uint32_t maxCount,
                uint32_t elemSize, XdrProc elemProc) {
  XdrOut o(s);
  // The 0 is minWire: the smallest element of elemProc is not known here, so the early count check
  // is off. Outside flushes the text before elemProc writes through the stream and fetches the
  // cursor again afterwards, as the buffer may have moved.
  return XdrSequenceOf(o, elements, count, maxCount, elemSize, 0, [&o, elemProc](uint8_t* p) {
    return o.Outside([&o, elemProc, p] { return elemProc(o.s, p); });
  });
}

// The elements stay in the caller's memory, so only their insides are released. If decoding fails
// at index 2, proc runs in free mode on elements 0 and 1.
int XdrFixedArray(XdrStream* s, void* first, uint32_t count, uint32_t elemSize, XdrProc proc) {
  XdrOut o(s);
  return XdrElements(o, static_cast<uint8_t*>(first), count, elemSize, [&o, proc](uint8_t* p) {
    return o.Outside([&o, proc, p] { return proc(o.s, p); });
  });
}

}  // extern "C"
