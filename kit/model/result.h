#pragma once
// A value or an error, in the shape of std::expected so that a later move to C++23 is mechanical.
// The one way failures cross module boundaries: decoders return Result<T> (with the kit's Error)
// instead of throwing; other modules name their own error type, Result<T, FooError>, and
// Result<void, E> reports an action that has no value.
// Thread: any; plain value.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace velmora {

enum class ErrorCode {
    DataCorrupted,  // not JSON, or JSON of the wrong shape at the top
    TypeMismatch,   // a value of the wrong JSON type, or a bad enumeration object
    KeyNotFound,    // a required key is missing
    ValueNotFound,  // a required key holds null
    InvalidValue,   // a value of the right type that does not read (a bad UUID, date or Base64)
    NotEncodable,   // a value that cannot be written (a non-finite double)
};

struct Error {
    ErrorCode code;
    std::string message;
    bool operator==(const Error&) const = default;
};

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<E> unexpected(E error) {
    return {std::move(error)};
}

inline Unexpected<Error> fail(ErrorCode code, std::string message) {
    return {Error{code, std::move(message)}};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
  public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Unexpected<E> e) : m_v(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(m_v);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(m_v);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(m_v));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const {
        assert(!has_value());
        return std::get<1>(m_v);
    }

  private:
    std::variant<T, E> m_v;
};

// Success without a value, or the error.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    Result(Unexpected<E> e) : m_error(std::move(e.error)), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }

    const E& error() const {
        assert(m_failed);
        return m_error;
    }

  private:
    E m_error{};
    bool m_failed = false;
};

}  // namespace velmora
