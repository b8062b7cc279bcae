// Decodes arbitrary bytes as any device-API type and frees the result. The first two bytes
// (big-endian) choose the type among all generated types; the rest is the wire data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apixdr/XdrTables.h"

using namespace apixdr;

namespace {
const std::vector<const XdrTypeInfo*>& Types() {
  static const std::vector<const XdrTypeInfo*> types = [] {
    uint32_t n = 0;
    const XdrTypeInfo* const* all = XdrAllTypes(&n);
    std::vector<const XdrTypeInfo*> out;
    for (uint32_t i = 0; i < n; ++i)
      if (all[i]->kind != XdrKind::Primitive) out.push_back(all[i]);
    return out;
  }();
  return types;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto& types = Types();
  const XdrTypeInfo* t = types[((data[0] << 8) | data[1]) % types.size()];
  size_t n = size - 2;
  if (n > 65535) n = 65535;
  // A copy of exactly n bytes, so that any read past them is caught.
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (n) std::memcpy(buf, data + 2, n);
  XdrStream s;
  s.Reset(XdrStream::kDecode, buf, uint16_t(n));
  const int r = t->proc(&s, nullptr);
  if (r) {
    if (!s.m_pRootObject) std::abort();
    s.Reset(XdrStream::kFree, nullptr, 0);
    t->proc(&s, s.m_pRootObject);
    std::free(s.m_pRootObject);
  } else if (s.m_pRootObject) {
    std::abort();  // a failed decode leaves nothing allocated
  }
  std::free(buf);
  return 0;
}
