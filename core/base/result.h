// A value or an error, for operations whose failures are expected outcomes. Each library keeps
// its own error type (an enum, a struct with a text, …) and returns `Result<T, ItsError>`;
// only the unexpected is thrown.
//
// Build a failure with `err(e)`: `return err(MyError::kTimeout);`. Where the error type could
// never be taken for a value (neither converts to the other), the error itself converts too:
// `return PakeError{…};`. `Result<void, E>` holds nothing or an error.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ondix {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}
  template <class G>
  requires(std::is_same_v<std::remove_cvref_t<G>, E> && !std::is_convertible_v<const E&, T> &&
           !std::is_convertible_v<const T&, E>) Result(G&& error)
      : v_(std::in_place_index<1>, std::forward<G>(error)) {}

  bool ok() const { return v_.index() == 0; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Err<G> e) : e_(E(std::move(e.error))) {}
  template <class G>
  requires(std::is_same_v<std::remove_cvref_t<G>, E>) Result(G&& error)
      : e_(std::forward<G>(error)) {}

  bool ok() const { return !e_.has_value(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace ondix
