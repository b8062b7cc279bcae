// Numbered "Error" elements and the string table "MasterStrings.xml" they take their texts from,
// and the loader of the XML data files in the "Support" folder under the API path.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/XmlConfig.h"
#include "platform/bstr.h"
#include "platform/xml.h"

// An XML data file of the Support folder, loaded once at construction.
class CKivoXMLDataFile {
 public:
  explicit CKivoXMLDataFile(std::string fileName);
  virtual ~CKivoXMLDataFile();

  // Loads <API path>/Support/<file name>; the API path is PathSettings/APIPath of config.xml.
  bool Load();
  bool IsLoaded() const { return loaded_; }
  // The file the last load read; empty when no API path was set.
  const std::string& FilePath() const { return filePath_; }
  // The document as XML text; null when not loaded.
  Bstr GetXml();
  // The XML of the first node that the XPath selects. No node, or several while unique is
  // asked, gives false and says so in the message.
  bool GetNodeXml(const char* xpath, Bstr& xmlText, bool unique, std::string* message = nullptr);

 private:
  XmlConfig config_;
  std::string fileName_;
  std::string filePath_;
  xml::Document doc_;
  bool loaded_ = false;
};

// The string table, loaded on the first lookup; a failed load is not tried again. Its entries are
// shared by every program, but for a number a program uses in a meaning of its own: that program's
// entries stand in a section <SourceOwner name="program">, after the shared ones.
class CKivoStringMgr {
 public:
  static CKivoStringMgr& Instance();  // the process's table

  // The whole entry "ID%04d" of the number; null when the table or the entry is missing. With an
  // owner, its section's entry where it has one, else the shared one.
  Bstr GetEntry(int32_t number);
  Bstr GetEntry(int32_t number, const std::string& owner);
  // The text of the entry's "String"; the default (or empty) when there is none.
  std::string GetString(int32_t number, const char* defaultText = nullptr);
  void Load();

 private:
  std::mutex lock_;
  Bstr text_;    // the table
  Bstr shared_;  // the table without its owners' sections
  bool tried_ = false;
};

class CKivoErrorMgr {
 public:
  struct ErrorInfo {
    ErrorInfo(int32_t number, Bstr extraInfo = {}, Bstr sourceOwner = {}, Bstr reason = {},
              Bstr action = {})
        : number(number), extraInfo(std::move(extraInfo)), sourceOwner(std::move(sourceOwner)),
          reason(std::move(reason)), action(std::move(action)) {}
    int32_t number;
    Bstr extraInfo;    // written when given, even empty
    Bstr sourceOwner;  // the same
    Bstr reason;       // given: replaces the table's text
    Bstr action;       // the same
  };

  virtual ~CKivoErrorMgr() = default;

  // "<Error><number>n</number><description>..</description><reason>..</reason>
  // <action>..</action><extraInfo>..</extraInfo><sourceOwner>..</sourceOwner></Error>" on one
  // line; an empty part is written as an empty element. Texts from the table go in as written
  // there, the caller's texts escaped.
  static Bstr BuildError(const ErrorInfo& info);
  static Bstr BuildError(const ErrorInfo& info, CKivoStringMgr& table);
};
