#include "platform/Markup.h"

#include <pugixml.hpp>

struct CMarkup::Impl {
  pugi::xml_document doc;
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
  impl_->reset();
}

bool CMarkup::SetDoc(const char* doc) {
  x_InitMarkup();
  if (!doc || !*doc) return true;
  bool ok = static_cast<bool>(impl_->doc.load_string(doc));
  if (!ok) impl_->doc.reset();
  impl_->reset();
  return ok;
}

bool CMarkup::Load(const std::string& path) {
  x_InitMarkup();
  bool ok = static_cast<bool>(impl_->doc.load_file(path.c_str()));
  if (!ok) impl_->doc.reset();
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
