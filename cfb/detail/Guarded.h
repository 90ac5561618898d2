#pragma once

#include <cstdint>
#include <new>

#include "common/Exception.h"
#include "common/HResult.h"

namespace kq::cfb::detail {

// The HRESULT boundary: failures inside the library are exceptions carrying their code.
template <typename Body>
int32_t guarded(Body&& body) {
    try {
        return body();
    } catch (const Exception& e) {
        int32_t code = e.detail() ? e.detail()->code() : 0;
        return hr::failed(code) ? code : hr::E_FAIL;
    } catch (const std::bad_alloc&) {
        return hr::STG_E_INSUFFICIENTMEMORY;
    }
}

}  // namespace kq::cfb::detail
