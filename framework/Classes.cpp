/*
 * Implements the class registry, the name lookups of class information, and the assignment and
 * ownership of components. FindUp walks from a class up through its ancestors, matching names
 * first exactly, then case-insensitively. The registry maps lowercased names to class information
 * held elsewhere. Components own their children through unique_ptr and free them newest first.
 */
#include "Classes.h"

#include <algorithm>

#include "TextCase.h"

namespace zf {

namespace {
std::string Lower(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = LowerAscii(c);
  return r;
}
std::map<std::string, const TClassInfo*>& Registry() {
  static std::map<std::string, const TClassInfo*> r;
  return r;
}
// member selects one of the four name maps, and the result points into that map's entry.
template <class M>
auto FindUp(const TClassInfo* c, const M TClassInfo::*member, const std::string& name)
    -> const typename M::mapped_type* {
  // An exact match wins over a case-insensitive one in the same class, but any match in a class
  // wins over an ancestor's.
  for (; c; c = c->Parent()) {
    const M& m = c->*member;
    auto it = m.find(name);
    if (it != m.end()) return &it->second;
    // Property and handler names are case-insensitive in layouts.
    for (const auto& [k, v] : m)
      if (SameTextAscii(k, name)) return &v;
  }
  return nullptr;
}
}  // namespace

bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  for (const TClassInfo* c = this; c; c = c->FParent)
    if (c == &other) return true;
  return false;
}

const TPropertySetter* TClassInfo::FindProperty(const std::string& name) const {
  return FindUp(this, &TClassInfo::Properties, name);
}
const THandlerFactory* TClassInfo::FindHandler(const std::string& name) const {
  return FindUp(this, &TClassInfo::Handlers, name);
}
const TFieldSetter* TClassInfo::FindField(const std::string& name) const {
  return FindUp(this, &TClassInfo::Fields, name);
}
const TObjectGetter* TClassInfo::FindObject(const std::string& name) const {
  return FindUp(this, &TClassInfo::Objects, name);
}

// A second class with the same lowercased name replaces the first; only the pointer is kept, so
// info must outlive its use.
void RegisterClass(const TClassInfo& info) { Registry()[Lower(info.Name())] = &info; }
void RegisterClassA(const TClassInfo& info) { RegisterClass(info); }

const TClassInfo* FindClass(const std::string& name) {
  auto it = Registry().find(Lower(name));
  return it == Registry().end() ? nullptr : it->second;
}

const TClassInfo& TObject::StaticClassInfo() {
  static TClassInfo info("TObject", nullptr);
  return info;
}

const TClassInfo& TPersistent::StaticClassInfo() {
  return MakeClassInfo<TPersistent, TObject>("TPersistent", [](auto&) {});
}

// A null source raises EConvertError naming nil; otherwise the source decides through AssignTo,
// whose default also raises.
void TPersistent::Assign(const TPersistent* source) {
  if (source) {
    source->AssignTo(*this);
    return;
  }
  AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent& dest) const { dest.AssignError(this); }

void TPersistent::AssignError(const TPersistent* source) const {
  std::string from = source ? source->ClassName() : std::string("nil");
  throw EConvertError("Cannot assign a " + from + " to a " + ClassName());
}

TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  if (owner && owner->FState.Has(csDesigning)) FState.Include(csDesigning);
}

TComponent::~TComponent() {
  // csDestroying is set before the owned components are freed, so they can see through
  // ComponentState that their owner is going.
  FState.Include(csDestroying);
  DestroyComponents();
}

void TComponent::DestroyComponents() {
  // Last created first, as the owned components may refer to earlier ones.
  while (!FComponents.empty()) {
    // Each component leaves the list before it is destroyed, so its destructor never finds itself
    // in its owner's list.
    std::unique_ptr<TComponent> c = std::move(FComponents.back());
    FComponents.pop_back();
    c.reset();
  }
}

const TClassInfo& TComponent::StaticClassInfo() {
  return MakeClassInfo<TComponent, TPersistent>("TComponent", [](TPublisher<TComponent>& p) {
    p.Info().Properties["Name"] = [](TObject& o, const TPropertyValue& v) {
      if (v.kind != TPropertyValue::Kind::Ident && v.kind != TPropertyValue::Kind::String)
        throw EPropertyError("Invalid property value");
      static_cast<TComponent&>(o).SetName(v.Str);
    };
  });
}

void TComponent::SetDesigning(bool on) {
  if (on) FState.Include(csDesigning);
  else FState.Exclude(csDesigning);
  for (auto& c : FComponents) c->SetDesigning(on);
}

void TComponent::SetLoading(bool on) {
  if (on) FState.Include(csLoading);
  else FState.Exclude(csLoading);
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  for (const auto& c : FComponents)
    if (!name.empty() && SameTextAscii(c->Name(), name)) return c.get();
  return nullptr;
}

TComponent* TComponent::InsertComponent(std::unique_ptr<TComponent> c) {
  if (!c) return nullptr;
  // The owner must be the one passed at construction, so Owner() and the owner's list agree.
  if (c->FOwner != this) throw EComponentError("Component inserted into another owner");
  FComponents.push_back(std::move(c));
  return FComponents.back().get();
}

void TComponent::FreeComponent(TComponent* c) {
  auto it = std::find_if(FComponents.begin(), FComponents.end(), [c](const auto& p) { return p.get() == c; });
  if (it == FComponents.end()) return;
  // An unknown pointer is ignored; a found one leaves the list before it is destroyed, as in
  // DestroyComponents.
  std::unique_ptr<TComponent> doomed = std::move(*it);
  FComponents.erase(it);
}

}  // namespace zf
