#pragma once
#include "framework/Event.h"

namespace TOLMZorv {
namespace Events {

/// A subscriber's entry in the bus's immediate-delivery table.
class AbstractEventDelegate {
 public:
  virtual ~AbstractEventDelegate() = default;
  /// Calls the subscriber; false when no subscriber object is bound.
  virtual bool notify(const void* sender, _Event& event) = 0;
  virtual bool equals(const AbstractEventDelegate& other) const = 0;
  virtual AbstractEventDelegate* clone() const = 0;
  virtual const AbstractEventDelegate* unwrap() const { return this; }
};

/// A subscriber object and its member function (sender, event).
template <class T>
class EventDelegate : public AbstractEventDelegate {
 public:
  typedef void (T::*NotifyMethod)(const void*, _Event&);

  EventDelegate(T* object, NotifyMethod method) : _receiverObject(object), _receiverMethod(method) {}

  bool notify(const void* sender, _Event& event) override {
    if (!_receiverObject) return false;
    (_receiverObject->*_receiverMethod)(sender, event);
    return true;
  }
  bool equals(const AbstractEventDelegate& other) const override {
    const auto* o = dynamic_cast<const EventDelegate*>(other.unwrap());
    return o && o->_receiverObject == _receiverObject && o->_receiverMethod == _receiverMethod;
  }
  AbstractEventDelegate* clone() const override { return new EventDelegate(*this); }

 private:
  T* _receiverObject;
  NotifyMethod _receiverMethod;
};

}  // namespace Events
}  // namespace TOLMZorv
