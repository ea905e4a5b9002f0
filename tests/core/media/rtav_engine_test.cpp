// The media engine seam compiles on its own and stays an abstract, reference-counted
// family: each class is an IUnknown that only an implementation can make.
#include "core/media/rtav_engine.h"

#include <type_traits>

namespace {

template <class T>
constexpr bool kSeamClass = std::is_abstract_v<T> && std::is_base_of_v<IUnknown, T> &&
                            !std::is_destructible_v<T>;

static_assert(kSeamClass<ZOLT::TRtavAgentImpl>);
static_assert(kSeamClass<ZOLT::TRtavSessionImpl>);
static_assert(kSeamClass<ZOLT::TRtavConfImpl>);
static_assert(kSeamClass<ZOLT::TRtavSessionImplOwner>);

}  // namespace
