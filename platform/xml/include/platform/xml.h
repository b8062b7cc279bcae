// XML document object: load, XPath selection, node editing, serialisation and schema validation.
// Handles are shared references: a node keeps the tree it belongs to alive, also after the
// document that made it has loaded another text. Calls on a null handle, an XPath that does
// not compile and a typed value that does not convert throw DomError; absence answers null,
// false or an empty list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace xml {

// HRESULT values carried by DomError.
constexpr int32_t kEPointer = static_cast<int32_t>(0x80004003);
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kEInvalidArg = static_cast<int32_t>(0x80070057);
constexpr int32_t kTypeMismatch = static_cast<int32_t>(0x80020005);
constexpr int32_t kOverflow = static_cast<int32_t>(0x8002000A);

class DomError : public std::runtime_error {
 public:
  DomError(int32_t hr, const std::string& what) : std::runtime_error(what), hr_(hr) {}
  int32_t Error() const { return hr_; }

 private:
  int32_t hr_;
};

enum class NodeType {
  Element = 1,
  Attribute = 2,
  Text = 3,
  CData = 4,
  ProcessingInstruction = 7,
  Comment = 8,
  Document = 9,
  Other = 0,
};

// Why the last load failed; errorCode 0 when it succeeded.
struct ParseError {
  long errorCode = 0;
  std::string reason;
  long line = 0;
  long linepos = 0;
  std::string srcText;  // the line of the input where the error lies
};

namespace detail {
struct Tree;
}

class NodeList;
class Document;

class Node {
 public:
  Node() = default;
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Node& o) const { return node_ == o.node_; }

  NodeType nodeType() const;
  std::string nodeName() const;      // with its prefix
  std::string baseName() const;      // without it
  std::string namespaceURI() const;  // empty when none
  // Text of the node and its descendants.
  std::string text() const;
  // Replaces the node's children by one text node (an attribute's value).
  void setText(std::string_view value);
  // The node as XML text.
  std::string xml() const;
  // The node's text as a 32-bit integer (blanks around it allowed); throws kTypeMismatch for a
  // text that is not a whole number, kOverflow for one out of range.
  int32_t typedIntValue() const;

  std::optional<std::string> getAttribute(std::string_view name) const;
  void setAttribute(std::string_view name, std::string_view value);
  bool removeAttribute(std::string_view name);

  // XPath 1.0, relative to this node; prefixes as declared by the document's
  // SelectionNamespaces property.
  Node selectSingleNode(std::string_view xpath) const;
  NodeList selectNodes(std::string_view xpath) const;
  // Descendant elements of that name ("*" for all), in document order.
  NodeList getElementsByTagName(std::string_view name) const;

  Node parentNode() const;
  Node firstChild() const;
  Node lastChild() const;
  Node nextSibling() const;
  Node previousSibling() const;
  NodeList childNodes() const;
  bool hasChildNodes() const;

  // Tree editing. A node moves within its own document only (kEInvalidArg otherwise); a removed
  // or replaced node stays valid, detached. Each returns the node that was added or removed.
  Node appendChild(const Node& child);
  Node insertBefore(const Node& child, const Node& ref);
  Node replaceChild(const Node& newChild, const Node& oldChild);
  Node removeChild(const Node& child);

 protected:
  friend class Document;
  friend class NodeList;
  friend class SchemaCache;
  Node(std::shared_ptr<detail::Tree> tree, void* node) : tree_(std::move(tree)), node_(node) {}
  void Check() const;

  std::shared_ptr<detail::Tree> tree_;
  void* node_ = nullptr;  // xmlNodePtr
};

// A snapshot of selected nodes.
class NodeList {
 public:
  std::size_t length() const { return nodes_.size(); }
  Node item(std::size_t index) const;  // null past the end

 private:
  friend class Node;
  std::shared_ptr<detail::Tree> tree_;
  std::vector<void*> nodes_;
};

class SchemaCache;

class Document : public Node {
 public:
  Document() = default;  // a null handle
  static Document Create();

  // Replace the document by the parsed text or file. On failure the document is empty and
  // parseError() says why. With schemas attached the document is also validated.
  bool loadXML(std::string_view text);
  bool load(const std::string& path);
  const ParseError& parseError() const;

  Node documentElement() const;
  Node createElement(std::string_view name);  // "p:name" takes p's namespace from selection props
  Node createTextNode(std::string_view text);

  // "SelectionNamespaces" ("xmlns:p='uri' ..."), "SelectionLanguage" ("XPath" only).
  // False for an unknown property or a value that does not parse.
  bool setProperty(std::string_view name, std::string_view value);

  // Attach (or detach with null) a schema cache; loads then validate against it.
  void setSchemas(std::shared_ptr<SchemaCache> schemas);
  std::shared_ptr<SchemaCache> schemas() const;
  // Validate the loaded document against the attached schemas; false with parseError() set.
  bool validate();

 private:
  void Reset(std::shared_ptr<detail::Tree> tree);
  bool Finish(void* doc, ParseError err, std::string_view source);
};

// Compiled XSD schemas by target namespace. An element of a cached namespace whose parent is
// not of that namespace is validated against it; elements of other namespaces are not checked.
class SchemaCache {
 public:
  SchemaCache();
  ~SchemaCache();
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;

  // Adds the schema file under the namespace, which must be its target namespace. False with
  // lastError() set when the file does not load or compile.
  bool add(const std::string& namespaceURI, const std::string& path);
  bool contains(const std::string& namespaceURI) const;
  void remove(const std::string& namespaceURI);
  std::size_t length() const;
  std::vector<std::string> namespaces() const;
  const std::string& lastError() const { return lastError_; }

  // True when every element of a cached namespace is valid; otherwise false with err set.
  bool validate(const Document& doc, ParseError& err) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string lastError_;
};

}  // namespace xml
