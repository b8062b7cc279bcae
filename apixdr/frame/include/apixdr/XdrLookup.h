// Binding of codecs by name: "Xdr" + type name, looked up in the loaded codec library.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "apixdr/XdrStream.h"

class XdrCodecLibrary {
 public:
  XdrCodecLibrary() = default;
  ~XdrCodecLibrary();  // unloads the library
  XdrCodecLibrary(const XdrCodecLibrary&) = delete;
  XdrCodecLibrary& operator=(const XdrCodecLibrary&) = delete;

  // Loads the library from a path (RTLD_NOW | RTLD_LOCAL). False when it does not load; Error()
  // then says why. A second call unloads the first library.
  bool Load(const std::string& path);
  bool IsLoaded() const { return m_pHandle != nullptr; }
  const std::string& Error() const { return m_error; }

  // The codec of a type ("CopyJobUnion" -> XdrCopyJobUnion), or null when the library exports no
  // such routine. Results are cached; safe to call from several threads.
  XdrProc Find(const std::string& typeName);
  // The same by the full exported name ("XdrCopyJobUnion").
  void* FindSymbol(const std::string& exportName);

  // Default location: <folder of the running program>/Support/libYarroApiXdr.so.
  static std::string DefaultPath();

 private:
  void* m_pHandle = nullptr;
  std::string m_error;
  std::mutex m_lock;
  std::unordered_map<std::string, void*> m_cache;
};
