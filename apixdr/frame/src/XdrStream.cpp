#include "apixdr/XdrStream.h"

#include <cstdlib>

namespace {

// The text buffer of the thread's last stream, kept for its next one: a large text then costs
// no heap growth and trim per stream (page faults on fresh memory made a 16 KB decode twenty
// times slower, depending on the allocator's thresholds at the time).
constexpr size_t kMaxSpare = 4u << 20;
struct SpareBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  ~SpareBuffer() { std::free(data); }
};
thread_local SpareBuffer t_spare;

}  // namespace

XdrMemFile::~XdrMemFile() {
  if (m_pData != nullptr && m_nCapacity > t_spare.capacity && m_nCapacity <= kMaxSpare) {
    std::free(t_spare.data);
    t_spare.data = m_pData;
    t_spare.capacity = m_nCapacity;
    return;
  }
  std::free(m_pData);
}

bool XdrMemFile::Grow(size_t need) {
  if (m_pData == nullptr && t_spare.data != nullptr && t_spare.capacity >= need) {
    m_pData = t_spare.data;
    m_nCapacity = t_spare.capacity;
    t_spare.data = nullptr;
    t_spare.capacity = 0;
    return true;
  }
  // Steps of at least the growth size; doubling once the text is large. A new text starts
  // with four steps, which holds most answers whole.
  size_t cap = m_nCapacity + (need > m_nGrowBytes ? need : m_nGrowBytes);
  if (m_nCapacity == 0 && cap < 4 * m_nGrowBytes) cap = 4 * m_nGrowBytes;
  if (cap < m_nCapacity * 2) cap = m_nCapacity * 2;
  char* p = static_cast<char*>(std::realloc(m_pData, cap));
  if (!p) return false;
  m_pData = p;
  m_nCapacity = cap;
  return true;
}

std::string XdrStream::GetXml() const {
  if (m_xml.GetLength() == 0) return "Xml is empty";
  return std::string(m_xml.Data(), m_xml.GetLength());
}

int XdrStream::TransferReversed(void* value, uint16_t n) {
  if (m_nOperation == kFree || uint32_t(m_nBytesDone) + n > m_nCapacity) return 0;
  uint8_t* v = static_cast<uint8_t*>(value);
  if (m_nOperation == kEncode) {
    for (uint16_t i = 0; i < n; ++i) m_pCursor[i] = v[n - 1 - i];
  } else {
    for (uint16_t i = 0; i < n; ++i) v[i] = m_pCursor[n - 1 - i];
  }
  m_nBytesDone = uint16_t(m_nBytesDone + n);
  m_pCursor += n;
  return 1;
}

int XdrStream::Transfer(void* value, uint16_t n) {
  if (m_nOperation == kFree || uint32_t(m_nBytesDone) + n > m_nCapacity) return 0;
  if (n) {
    if (m_nOperation == kEncode)
      std::memcpy(m_pCursor, value, n);
    else
      std::memcpy(value, m_pCursor, n);
  }
  m_nBytesDone = uint16_t(m_nBytesDone + n);
  m_pCursor += n;
  return 1;
}
