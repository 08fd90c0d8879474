#include "platform/Markup.h"

#include <sys/stat.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

/// The parser's reason, with the byte where it stopped where that tells.
std::string parseError(const pugi::xml_parse_result& r) {
  std::string why = r.description();
  if (r.status != pugi::status_file_not_found && r.status != pugi::status_io_error &&
      r.status != pugi::status_out_of_memory && r.status != pugi::status_no_document_element)
    why += " at byte " + std::to_string(r.offset);
  return why;
}

}  // namespace

struct CMarkup::Impl {
  pugi::xml_document doc;
  std::string error;       // why the last Load or SetDoc failed
  pugi::xml_node parent;   // the level FindElem searches
  pugi::xml_node current;  // null: before the first child of parent
  void reset() {
    parent = doc;
    current = pugi::xml_node();
  }
};

CMarkup::CMarkup() : impl_(new Impl) { impl_->reset(); }
CMarkup::~CMarkup() = default;

CMarkup::CMarkup(const CMarkup& other) : impl_(new Impl) {
  impl_->doc.reset(other.impl_->doc);
  impl_->reset();
}

CMarkup& CMarkup::operator=(const CMarkup& other) {
  if (this != &other) {
    impl_->doc.reset(other.impl_->doc);
    impl_->reset();
  }
  return *this;
}

void CMarkup::x_InitMarkup() {
  impl_->doc.reset();
  impl_->error.clear();
  impl_->reset();
}

const std::string& CMarkup::GetError() const { return impl_->error; }

bool CMarkup::SetDoc(const char* doc) {
  x_InitMarkup();
  if (!doc || !*doc) return true;
  const pugi::xml_parse_result r = impl_->doc.load_string(doc);
  const bool ok = static_cast<bool>(r);
  if (!ok) {
    impl_->doc.reset();
    impl_->error = parseError(r);
  }
  impl_->reset();
  return ok;
}

bool CMarkup::Load(const std::string& path) {
  x_InitMarkup();
  // Only a regular file is read: the parser sizes its buffer from the end
  // of what it opened, which for a folder is no size at all (it asked for
  // 2^63 bytes).
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    impl_->error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    impl_->reset();
    return false;
  }
  const pugi::xml_parse_result r = impl_->doc.load_file(path.c_str());
  const bool ok = static_cast<bool>(r);
  if (!ok) {
    impl_->doc.reset();
    impl_->error = parseError(r);
    if (r.status == pugi::status_file_not_found || r.status == pugi::status_io_error) {
      // The parser does not say why the file would not open or read; the
      // system does.
      errno = 0;
      if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char byte;
        if (std::fread(&byte, 1, 1, f) != 1 && std::ferror(f) && errno != 0) impl_->error = std::strerror(errno);
        std::fclose(f);
      } else if (errno != 0) {
        impl_->error = std::strerror(errno);
      }
    }
  }
  impl_->reset();
  return ok;
}

bool CMarkup::FindElem(const char* name) {
  pugi::xml_node n = impl_->current ? impl_->current.next_sibling() : impl_->parent.first_child();
  for (; n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (!name || !*name || std::string(n.name()) == name) {
      impl_->current = n;
      return true;
    }
  }
  return false;
}

bool CMarkup::IntoElem() {
  if (!impl_->current) return false;
  impl_->parent = impl_->current;
  impl_->current = pugi::xml_node();
  return true;
}

bool CMarkup::OutOfElem() {
  if (impl_->parent == impl_->doc) return false;
  impl_->current = impl_->parent;
  impl_->parent = impl_->parent.parent();
  return true;
}

void CMarkup::ResetPos() { impl_->reset(); }

std::string CMarkup::GetTagName() const { return impl_->current ? std::string(impl_->current.name()) : std::string(); }

std::string CMarkup::x_GetAttrib(const char* name) const {
  if (!impl_->current || !name) return std::string();
  return impl_->current.attribute(name).value();
}
