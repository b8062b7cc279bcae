/*
 * Binds codec routines at run time through the dynamic loader. Load opens a library and empties
 * the symbol cache; Find adds the prefix and goes through FindSymbol, which answers from the cache
 * or asks dlsym. Both hold one mutex while they use the handle and the cache.
 */
#include "apixdr/XdrLookup.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

XdrCodecLibrary::~XdrCodecLibrary() {
  if (m_pHandle) dlclose(m_pHandle);
}

bool XdrCodecLibrary::Load(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_pHandle) {
    dlclose(m_pHandle);
    m_pHandle = nullptr;
  }
  // Cached addresses point into the library just closed.
  m_cache.clear();
  m_error.clear();
  m_pHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_pHandle) {
    const char* e = dlerror();
    m_error = e ? e : "cannot load " + path;
    return false;
  }
  return true;
}

void* XdrCodecLibrary::FindSymbol(const std::string& exportName) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_pHandle) return nullptr;
  auto it = m_cache.find(exportName);
  if (it != m_cache.end()) return it->second;
  void* sym = dlsym(m_pHandle, exportName.c_str());
  // Null is cached too, so a missing name stays missing until the next Load.
  m_cache.emplace(exportName, sym);
  return sym;
}

XdrProc XdrCodecLibrary::Find(const std::string& typeName) {
  return reinterpret_cast<XdrProc>(FindSymbol("Xdr" + typeName));
}

std::string XdrCodecLibrary::DefaultPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string dir = ".";
  if (n > 0) {
    // readlink adds no terminator; the size passed leaves a byte for it.
    buf[n] = 0;
    dir = buf;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  }
  return dir + "/Support/libYarroApiXdr.so";
}
