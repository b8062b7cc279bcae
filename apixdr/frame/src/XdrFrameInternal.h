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

inline void XdrWriteU32(XdrStream* s, uint32_t v) {
  const size_t n = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : v < 100000 ? 5
                 : v < 1000000 ? 6 : v < 10000000 ? 7 : v < 100000000 ? 8 : v < 1000000000 ? 9
                 : 10;
  char* p = s->m_xml.Reserve(n);
  if (!p) return;
  char* e = p + n;
  s->m_xml.Commit(e);
  do {
    *--e = char('0' + v % 10);
    v /= 10;
  } while (v);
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

// One primitive: four bytes on the wire, T in memory, widened through a 32-bit temporary.
template <class T, XdrText text, bool clearsNewline>
inline int XdrPrimitive(XdrStream* s, void* v) {
  const int32_t op = s->m_nOperation;
  if (op == XdrStream::kFree) return 1;
  void* own = nullptr;
  if (!v) {
    v = own = XdrAllocRoot(s, 4);
    if (!v) return 0;
  }
  uint32_t tmp = 0;
  int r = 0;
  if (uint32_t(s->m_nBytesDone) + 4 <= s->m_nCapacity) {
    if (op == XdrStream::kEncode) {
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
    r = 1;
  }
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

// XdrSequence with a lower bound of the wire size of one element: a decoded count whose elements
// cannot fit in the bytes that remain fails before anything is allocated.
int XdrSequenceImpl(XdrStream* s, void* elements, uint16_t* count, uint32_t maxCount,
                    uint32_t elemSize, XdrProc proc, uint32_t minWire);

}  // namespace apixdr
