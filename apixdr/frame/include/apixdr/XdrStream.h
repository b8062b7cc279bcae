// The stream every XDR codec works on: operation, byte cursor with its count and limit, and the
// XML text the codecs render. Machine services and libYarroApiXdr share this one layout: add,
// remove or reorder nothing here without rebuilding both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class XdrStream;

// Tags of the table runners ("<name>", "</name>") live in pools that hold at least this many
// readable bytes from the start of any tag, so that a tag is moved with one fixed-size copy.
constexpr size_t kXdrTagPad = 32;

// Copies a tag from a pool to p, which has room for len + kXdrTagPad bytes; returns its end.
inline char* XdrPutTag(char* p, const char* tag, size_t len) {
  std::memcpy(p, tag, 16);
  if (len > 16) {
    std::memcpy(p + 16, tag + 16, 16);
    if (len > kXdrTagPad) std::memcpy(p + kXdrTagPad, tag + kXdrTagPad, len - kXdrTagPad);
  }
  return p + len;
}

// Every codec: (stream, address of the value or null) -> 1 success, 0 failure.
using XdrProc = int (*)(XdrStream* stream, void* value);

// Growable in-memory text file. Grows by at least m_nGrowBytes at a time (geometrically for
// large texts). Owns its buffer.
class XdrMemFile {
 public:
  explicit XdrMemFile(size_t growBytes = 1024) : m_nGrowBytes(growBytes ? growBytes : 1024) {}
  ~XdrMemFile();
  XdrMemFile(const XdrMemFile&) = delete;
  XdrMemFile& operator=(const XdrMemFile&) = delete;

  // Out of memory drops the text (never throws).
  void Write(const char* data, size_t n) {
    if (n == 0) return;
    if (n > m_nCapacity - m_nLength && !Grow(n)) return;
    std::memcpy(m_pData + m_nLength, data, n);
    m_nLength += n;
  }
  void Put(char c) {
    if (m_nLength == m_nCapacity && !Grow(1)) return;
    m_pData[m_nLength++] = c;
  }
  // Room for n more bytes: the place to write them (then Commit), or null when out of memory.
  char* Reserve(size_t n) {
    if (n > m_nCapacity - m_nLength && !Grow(n)) return nullptr;
    return m_pData + m_nLength;
  }
  void Commit(char* end) { m_nLength = size_t(end - m_pData); }
  size_t GetLength() const { return m_nLength; }
  // Bytes that fit without growing.
  size_t Room() const { return m_nCapacity - m_nLength; }
  const char* Data() const { return m_pData; }
  // Cuts the text back to n bytes (n <= GetLength()).
  void Truncate(size_t n) {
    if (n < m_nLength) m_nLength = n;
  }

 private:
  bool Grow(size_t need);

  char* m_pData = nullptr;
  size_t m_nLength = 0;
  size_t m_nCapacity = 0;
  size_t m_nGrowBytes;
};

class XdrStream {
 public:
  enum Operation : int32_t { kEncode = 0, kDecode = 1, kFree = 2 };

  XdrStream() = default;
  ~XdrStream() = default;
  XdrStream(const XdrStream&) = delete;
  XdrStream& operator=(const XdrStream&) = delete;

  // Sets operation, cursor and capacity; bytes done to 0. Root object and XML text stay.
  void Reset(int32_t operation, void* buffer, uint16_t capacity) {
    m_nOperation = operation;
    m_pCursor = static_cast<uint8_t*>(buffer);
    m_nCapacity = capacity;
    m_nBytesDone = 0;
  }
  // The whole XML text, or "Xml is empty" when nothing was written.
  std::string GetXml() const;

  // Byte moves between value and buffer (reversed: little-endian memory, big-endian wire).
  // Fail in free mode and when bytes done plus n would pass the capacity.
  int TransferReversed(void* value, uint16_t n);
  int Transfer(void* value, uint16_t n);

  // XML writer.
  void BeginElement(const char* name) { BeginElement(name, std::strlen(name)); }
  void EndElement(const char* name) { EndElement(name, std::strlen(name)); }
  void BeginElement(const char* name, size_t len) {
    const size_t d = Depth();
    ++m_nDepth;
    char* p = m_xml.Reserve(len + d + kSlack);
    if (!p) return;
    p = NewlineRule(p, d);
    *p++ = '<';
    std::memcpy(p, name, len);
    p += len;
    *p++ = '>';
    m_xml.Commit(p);
  }
  void EndElement(const char* name, size_t len) {
    --m_nDepth;
    const size_t d = Depth();
    char* p = m_xml.Reserve(len + d + kSlack);
    if (!p) return;
    p = NewlineRule(p, d);
    *p++ = '<';
    *p++ = '/';
    std::memcpy(p, name, len);
    p += len;
    *p++ = '>';
    m_xml.Commit(p);
  }
  // The same for a tag of len bytes, brackets included, from a tag pool (see kXdrTagPad).
  void OpenTag(const char* tag, size_t len) {
    const size_t d = Depth();
    ++m_nDepth;
    PutTagLine(d, tag, len);
  }
  void CloseTag(const char* tag, size_t len) {
    --m_nDepth;
    PutTagLine(Depth(), tag, len);
  }
  // WriteLine for a tag from a pool.
  void TagLine(const char* tag, size_t len) { PutTagLine(Depth(), tag, len); }
  void WriteText(const char* text) { m_xml.Write(text, std::strlen(text)); }
  void WriteText(const char* text, size_t n) { m_xml.Write(text, n); }
  void WriteLine(const char* text) { WriteLine(text, std::strlen(text)); }
  void WriteLine(const char* text, size_t n) {
    const size_t d = Depth();
    char* p = m_xml.Reserve(n + d + kSlack);
    if (!p) return;
    p = NewlineRule(p, d);
    std::memcpy(p, text, n);
    m_xml.Commit(p + n);
  }

  // Bytes still allowed before the capacity is reached.
  uint16_t Remaining() const { return static_cast<uint16_t>(m_nCapacity - m_nBytesDone); }

  // Indentation of the next line in tabs.
  size_t Depth() const { return m_nDepth > 0 ? size_t(m_nDepth) : 0; }
  // Room to reserve beyond the text itself for the fixed-size copies of NewlineRule and
  // XdrPutTag.
  static constexpr size_t kSlack = 2 * kXdrTagPad + 8;

  void PutTagLine(size_t d, const char* tag, size_t len) {
    char* p = m_xml.Reserve(len + d + kSlack);
    if (p) m_xml.Commit(XdrPutTag(NewlineRule(p, d), tag, len));
  }
  // Line break and d tabs when a new line is pending, else sets it pending. Needs room for
  // d + kSlack bytes; returns the end of what it wrote.
  char* NewlineRule(char* p, size_t d) {
    if (!m_bNewlinePending) {
      m_bNewlinePending = true;
      return p;
    }
    static constexpr char kBreak[kXdrTagPad + 1] =
        "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    static_assert(kBreak[kXdrTagPad - 1] == '\t');
    std::memcpy(p, kBreak, 16);
    if (d > 15) {
      std::memcpy(p + 16, kBreak + 16, 16);
      for (size_t k = kXdrTagPad - 1; k < d; k += 8) std::memcpy(p + 1 + k, kBreak + 1, 8);
    }
    return p + 1 + d;
  }

  // Fields: shared layout, in this order.
  void* m_pRootObject = nullptr;  // top-level object allocated by a codec given none
  uint8_t* m_pCursor = nullptr;   // next byte of the caller's buffer
  uint16_t m_nBytesDone = 0;      // bytes moved since the last reset
  int32_t m_nOperation = kEncode; // Operation
  uint16_t m_nCapacity = 1024;    // most bytes that may be moved since the last reset
  XdrMemFile m_xml{1024};         // rendered XML text
  int32_t m_nDepth = 2;           // indentation depth in tabs
  bool m_bNewlinePending = true;  // next tag or line starts on a new line
};
