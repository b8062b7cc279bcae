// Helpers shared by the frame's sources.
#pragma once

#include <cstdlib>
#include <cstring>

#include "apixdr/XdrStream.h"

namespace apixdr {

// Runs a free pass without leaving a trace: the operation, the XML text, the depth and the
// newline flag are restored afterwards. Used to release what a failed decode allocated.
class XdrQuietFree {
 public:
  explicit XdrQuietFree(XdrStream* s)
      : m_s(s),
        m_op(s->m_nOperation),
        m_len(s->m_xml.GetLength()),
        m_depth(s->m_nDepth),
        m_newline(s->m_bNewlinePending) {
    s->m_nOperation = XdrStream::kFree;
  }
  ~XdrQuietFree() {
    m_s->m_nOperation = m_op;
    m_s->m_xml.Truncate(m_len);
    m_s->m_nDepth = m_depth;
    m_s->m_bNewlinePending = m_newline;
  }
  XdrQuietFree(const XdrQuietFree&) = delete;
  XdrQuietFree& operator=(const XdrQuietFree&) = delete;

 private:
  XdrStream* m_s;
  int32_t m_op;
  size_t m_len;
  int32_t m_depth;
  bool m_newline;
};

// Allocates a zero-filled top-level value and publishes it as the root object.
inline void* XdrAllocRoot(XdrStream* s, size_t size) {
  void* p = std::calloc(1, size ? size : 1);
  if (p) s->m_pRootObject = p;
  return p;
}

// Drops a root value that a failed decode allocated itself (its insides are already released).
// Encoding and freeing leave it published: the caller owns it.
inline void XdrDropRoot(XdrStream* s, void* p) {
  if (s->m_nOperation != XdrStream::kDecode) return;
  std::free(p);
  if (s->m_pRootObject == p) s->m_pRootObject = nullptr;
}

// Pairs of decimal digits "00" to "99".
struct XdrDigitPairs {
  char c[200];
  constexpr XdrDigitPairs() : c() {
    for (int i = 0; i < 100; ++i) {
      c[2 * i] = char('0' + i / 10);
      c[2 * i + 1] = char('0' + i % 10);
    }
  }
};
inline constexpr XdrDigitPairs kXdrDigitPairs{};

// Writes v in decimal at p (room for 10 bytes); returns the end.
inline char* XdrPutU32(char* p, uint32_t v) {
  static constexpr uint32_t kTens[10] = {0,      10,      100,      1000,      10000,
                                         100000, 1000000, 10000000, 100000000, 1000000000};
  const uint32_t t = uint32_t(32 - __builtin_clz(v | 1)) * 1233 >> 12;  // about log10
  char* const end = p + t + 1 - (v < kTens[t]);
  char* q = end;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, kXdrDigitPairs.c + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10)
    std::memcpy(q - 2, kXdrDigitPairs.c + 2 * v, 2);
  else
    q[-1] = char('0' + v);
  return end;
}

inline char* XdrPutI32(char* p, int32_t v) {
  if (v >= 0) return XdrPutU32(p, uint32_t(v));
  *p++ = '-';
  return XdrPutU32(p, 0u - uint32_t(v));
}

inline void XdrWriteU32(XdrStream* s, uint32_t v) {
  char* p = s->m_xml.Reserve(10);
  if (p) s->m_xml.Commit(XdrPutU32(p, v));
}

inline void XdrWriteI32(XdrStream* s, int32_t v) {
  if (v < 0) {
    s->m_xml.Put('-');
    XdrWriteU32(s, 0u - uint32_t(v));
  } else {
    XdrWriteU32(s, uint32_t(v));
  }
}

enum class XdrText { None, Signed, Unsigned, Bool };

// Writes a primitive's text at p (room for 11 bytes); returns the end.
template <XdrText text>
inline char* XdrPutText(char* p, uint32_t tmp) {
  if constexpr (text == XdrText::Signed) return XdrPutI32(p, int32_t(tmp));
  if constexpr (text == XdrText::Unsigned) return XdrPutU32(p, tmp);
  if constexpr (text == XdrText::Bool) {
    if (tmp & 0xFF) {
      std::memcpy(p, "true", 4);
      return p + 4;
    }
    std::memcpy(p, "false", 5);
    return p + 5;
  }
  return p;
}

// Moves a primitive's four wire bytes to or from T at v (not in free mode), widened through a
// 32-bit temporary, returned in *tmp (0 when the capacity is reached: the move fails).
template <class T>
inline int XdrMovePrimitive(XdrStream* s, void* v, uint32_t* out) {
  uint32_t tmp = 0;
  if (uint32_t(s->m_nBytesDone) + 4 > s->m_nCapacity) {
    *out = 0;
    return 0;
  }
  if (s->m_nOperation == XdrStream::kEncode) {
    T x;
    std::memcpy(&x, v, sizeof x);
    if constexpr (sizeof(T) == 4) {
      std::memcpy(&tmp, &x, 4);
    } else {
      tmp = uint32_t(int32_t(x));  // sign- or zero-extends by T's signedness
    }
    const uint32_t be = __builtin_bswap32(tmp);
    std::memcpy(s->m_pCursor, &be, 4);
  } else {
    uint32_t be;
    std::memcpy(&be, s->m_pCursor, 4);
    tmp = __builtin_bswap32(be);
    if constexpr (sizeof(T) == 4) {
      std::memcpy(v, &tmp, 4);
    } else {
      T x = T(tmp);
      std::memcpy(v, &x, sizeof x);
    }
  }
  s->m_pCursor += 4;
  s->m_nBytesDone = uint16_t(s->m_nBytesDone + 4);
  *out = tmp;
  return 1;
}

// One primitive: four bytes on the wire, T in memory, its text (written even when the move
// fails), then the newline flag cleared when clearsNewline.
template <class T, XdrText text, bool clearsNewline>
inline int XdrPrimitive(XdrStream* s, void* v) {
  if (s->m_nOperation == XdrStream::kFree) return 1;
  void* own = nullptr;
  if (!v) {
    v = own = XdrAllocRoot(s, 4);
    if (!v) return 0;
  }
  uint32_t tmp;
  const int r = XdrMovePrimitive<T>(s, v, &tmp);
  if constexpr (text == XdrText::Signed) XdrWriteI32(s, int32_t(tmp));
  if constexpr (text == XdrText::Unsigned) XdrWriteU32(s, tmp);
  if constexpr (text == XdrText::Bool) {
    if (tmp & 0xFF)
      s->m_xml.Write("true", 4);
    else
      s->m_xml.Write("false", 5);
  }
  if constexpr (clearsNewline) s->m_bNewlinePending = false;
  if (!r && own) XdrDropRoot(s, own);
  return r;
}

// The frame's cursor in a stream's XML text, with room reserved ahead, so that a run of tags
// and numbers costs no calls. What it writes counts once flushed: before anything else writes
// to the text or reads its length (Outside, Flush) and when it goes.
class XdrOut {
 public:
  explicit XdrOut(XdrStream* stream) : s(stream) { Attach(); }
  ~XdrOut() { Flush(); }
  XdrOut(const XdrOut&) = delete;
  XdrOut& operator=(const XdrOut&) = delete;

  // Room for n bytes at p; false when out of memory.
  bool Need(size_t n) { return size_t(end - p) >= n || Grow(n); }
  void Flush() { s->m_xml.Commit(p); }
  // Runs f, which writes through the stream itself.
  template <class F>
  int Outside(F f) {
    Flush();
    const int r = f();
    Attach();
    return r;
  }
  // As XdrStream::OpenTag, CloseTag and TagLine, given d, the depth of the line.
  void Open(const char* tag, size_t len, size_t d) {
    if (Need(len + d + XdrStream::kSlack)) {
      p = XdrPutTag(s->NewlineRule(p, d), tag, len);
      ++s->m_nDepth;
    } else {
      Outside([this, tag, len] { return s->OpenTag(tag, len), 1; });
    }
  }
  void Close(const char* tag, size_t len, size_t d) {
    if (Need(len + d + XdrStream::kSlack)) {
      --s->m_nDepth;
      p = XdrPutTag(s->NewlineRule(p, d), tag, len);
    } else {
      Outside([this, tag, len] { return s->CloseTag(tag, len), 1; });
    }
  }
  void Line(const char* tag, size_t len) {
    const size_t d = s->Depth();
    if (Need(len + d + XdrStream::kSlack))
      p = XdrPutTag(s->NewlineRule(p, d), tag, len);
    else
      Outside([this, tag, len] { return s->TagLine(tag, len), 1; });
  }
  void Put(char c) {
    if (Need(1))
      *p++ = c;
    else
      Outside([this, c] { return s->m_xml.Put(c), 1; });
  }

  XdrStream* const s;
  char* p;    // next byte of the text
  char* end;  // end of the room reserved

 private:
  void Attach() {
    p = s->m_xml.Reserve(0);
    end = p + s->m_xml.Room();
  }
  bool Grow(size_t n) {
    Flush();
    if (!s->m_xml.Reserve(n)) return false;
    Attach();
    return true;
  }
};

// Elements in place, code(element address) coding one: a "<value>" line before and a
// "</value>" line after each when decoding, a line break after the last. Free mode releases
// each and renders nothing. A failed decode releases the elements before the failed one.
template <class Code>
int XdrElements(XdrOut& o, uint8_t* first, uint32_t count, uint32_t elemSize, Code code) {
  static constexpr char kValueTags[7 + 8 + kXdrTagPad] = "<value></value>";
  XdrStream* s = o.s;
  uint8_t* p = first;
  if (s->m_nOperation == XdrStream::kFree) {
    int r = 1;
    for (uint32_t i = 0; i < count; ++i, p += elemSize) r &= code(p);
    return r;
  }
  const bool decoding = s->m_nOperation == XdrStream::kDecode;
  for (uint32_t i = 0; i < count; ++i, p += elemSize) {
    if (decoding) {
      s->m_bNewlinePending = true;
      o.Line(kValueTags, 7);
      ++s->m_nDepth;
    }
    if (!code(p)) {
      if (decoding && i) {
        o.Flush();
        XdrQuietFree quiet(s);
        for (uint8_t* q = first; q != p; q += elemSize) code(q);
      }
      return 0;
    }
    if (decoding) {
      --s->m_nDepth;
      o.Line(kValueTags + 7, 8);
    }
  }
  o.Put('\n');
  return 1;
}

// Variable-length array of elements coded by code (see XdrElements). minWire, the fewest wire
// bytes of one element, makes a decoded count whose elements cannot fit in the bytes that
// remain fail before anything is allocated.
template <class Code>
int XdrSequenceOf(XdrOut& o, void* elements, uint16_t* count, uint32_t maxCount,
                  uint32_t elemSize, uint32_t minWire, Code code) {
  XdrStream* s = o.s;
  void** elems = static_cast<void**>(elements);
  const int32_t op = s->m_nOperation;
  uint32_t n;
  if (op == XdrStream::kFree) {
    n = *count;
  } else {
    n = op == XdrStream::kEncode ? *count : 0;
    if (!s->TransferReversed(&n, 4)) goto fail;
  }
  if (op != XdrStream::kFree && (n > maxCount || n > 0xFFFF)) goto fail;
  if (n == 0) {
    if (op == XdrStream::kDecode) {
      *count = 0;
      *elems = nullptr;
    }
    return 1;
  }
  if (op == XdrStream::kEncode) {
    if (!*elems) return 0;
    return XdrElements(o, static_cast<uint8_t*>(*elems), n, elemSize, code);
  }
  if (op == XdrStream::kFree) {
    const int r = XdrElements(o, static_cast<uint8_t*>(*elems), n, elemSize, code);
    std::free(*elems);
    *elems = nullptr;
    *count = 0;
    return r;
  }
  if (minWire && n > s->Remaining() / minWire) goto fail;
  {
    void* p = std::calloc(n, elemSize ? elemSize : 1);
    if (!p) goto fail;
    *elems = p;
    *count = uint16_t(n);
    if (XdrElements(o, static_cast<uint8_t*>(p), n, elemSize, code)) return 1;
    std::free(p);
  }
fail:
  if (op == XdrStream::kDecode) {
    *count = 0;
    *elems = nullptr;
  }
  return 0;
}

}  // namespace apixdr
