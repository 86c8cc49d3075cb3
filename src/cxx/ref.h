/* Owning handle for one libre memory reference. */
#pragma once

#include <re.h>
#include <string_view>
#include <utility>

namespace cxx
{

template <typename T>
class ref /* owns exactly one libre reference */
{
public:
	ref() noexcept = default;
	explicit ref(T *adopt) noexcept : p_(adopt) {}
	ref(const ref &) = delete;
	ref &operator=(const ref &) = delete;
	ref(ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
	ref &operator=(ref &&o) noexcept
	{
		std::swap(p_, o.p_);
		return *this;
	}
	~ref() { mem_deref(p_); }
	ref share() const { return ref{static_cast<T *>(mem_ref(p_))}; }
	T *get() const noexcept { return p_; }
	T *operator->() const noexcept { return p_; }
	explicit operator bool() const noexcept { return p_ != nullptr; }
	T **out() noexcept /* err = x_alloc(r.out(), ...) */
	{
		p_ = static_cast<T *>(mem_deref(p_));
		return &p_;
	}
	T *release() noexcept { return std::exchange(p_, nullptr); }

private:
	T *p_ = nullptr;
};

/* View a libre string slice without copying. */
inline std::string_view sv(const struct pl &p) noexcept
{
	return p.p ? std::string_view{p.p, p.l} : std::string_view{};
}

} /* namespace cxx */
