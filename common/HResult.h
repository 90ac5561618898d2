/*
 * Defines the result codes as signed 32-bit numbers, with the small tests and conversions that
 * work on their bits. The top bit marks failure, so the sign alone tells success from failure; the
 * bits below it carry a facility and a 16-bit code. Callers test with failed or succeeded, and go
 * between errno values and HRESULTs through the functions declared at the end.
 */
#pragma once

#include <cstdint>

// The HRESULT vocabulary that the compound-file layer and its callers report failures in.
namespace kq::hr {

inline constexpr int32_t S_OK = 0;
// Positive, so succeeded() is true for it as well; compare with S_OK where the two must be told
// apart.
inline constexpr int32_t S_FALSE = 1;
// The literals have the top bit set and do not fit a positive int32_t; the cast keeps the bits and
// makes the value negative.
inline constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
// This code and E_INVALIDARG have facility 7, so errnoFromHResult looks at their low halves: 14
// gives ENOMEM, while 87 is not in its table and gives 0.
inline constexpr int32_t E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
inline constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057u);
// The STG codes have facility 3. errnoFromHResult returns 0 for them even where the low half looks
// familiar, as in STG_E_FILENOTFOUND, which ends in 2.
inline constexpr int32_t STG_E_INVALIDFUNCTION = static_cast<int32_t>(0x80030001u);
inline constexpr int32_t STG_E_FILENOTFOUND = static_cast<int32_t>(0x80030002u);
inline constexpr int32_t STG_E_PATHNOTFOUND = static_cast<int32_t>(0x80030003u);
inline constexpr int32_t STG_E_ACCESSDENIED = static_cast<int32_t>(0x80030005u);
inline constexpr int32_t STG_E_INVALIDHANDLE = static_cast<int32_t>(0x80030006u);
inline constexpr int32_t STG_E_INSUFFICIENTMEMORY = static_cast<int32_t>(0x80030008u);
inline constexpr int32_t STG_E_INVALIDPOINTER = static_cast<int32_t>(0x80030009u);
inline constexpr int32_t STG_E_WRITEFAULT = static_cast<int32_t>(0x8003001Du);
inline constexpr int32_t STG_E_READFAULT = static_cast<int32_t>(0x8003001Eu);
inline constexpr int32_t STG_E_SHAREVIOLATION = static_cast<int32_t>(0x80030020u);
inline constexpr int32_t STG_E_LOCKVIOLATION = static_cast<int32_t>(0x80030021u);
inline constexpr int32_t STG_E_FILEALREADYEXISTS = static_cast<int32_t>(0x80030050u);
inline constexpr int32_t STG_E_INVALIDPARAMETER = static_cast<int32_t>(0x80030057u);
inline constexpr int32_t STG_E_MEDIUMFULL = static_cast<int32_t>(0x80030070u);
inline constexpr int32_t STG_E_INVALIDNAME = static_cast<int32_t>(0x800300FCu);
inline constexpr int32_t STG_E_INVALIDFLAG = static_cast<int32_t>(0x800300FFu);
inline constexpr int32_t STG_E_UNKNOWN = static_cast<int32_t>(0x800300FDu);
inline constexpr int32_t STG_E_UNIMPLEMENTEDFUNCTION = static_cast<int32_t>(0x800300FEu);
inline constexpr int32_t STG_E_OLDFORMAT = static_cast<int32_t>(0x80030104u);
inline constexpr int32_t STG_E_OLDDLL = static_cast<int32_t>(0x80030105u);
inline constexpr int32_t STG_E_SHAREREQUIRED = static_cast<int32_t>(0x80030106u);
inline constexpr int32_t STG_E_NOTFILEBASEDSTORAGE = static_cast<int32_t>(0x80030107u);
inline constexpr int32_t STG_E_EXTANTMARSHALLINGS = static_cast<int32_t>(0x80030108u);
inline constexpr int32_t STG_E_DOCFILECORRUPT = static_cast<int32_t>(0x80030109u);
inline constexpr int32_t STG_E_REVERTED = static_cast<int32_t>(0x80030102u);
inline constexpr int32_t STG_E_CANTSAVE = static_cast<int32_t>(0x80030103u);

inline constexpr bool failed(int32_t hresult) { return hresult < 0; }
inline constexpr bool succeeded(int32_t hresult) { return hresult >= 0; }
inline constexpr int facility(int32_t hresult) {
    // Shifting as unsigned brings in zeros, and the mask drops the top three bits: 0x80070005
    // becomes 0x8007, then 7.
    return static_cast<int>((static_cast<uint32_t>(hresult) >> 16) & 0x1FFFu);
}

// Values of 0 or below pass unchanged; others keep their low 16 bits under facility 7.
inline constexpr int32_t fromWin32(int32_t win32Code) {
    // Lets 0 stay S_OK and keeps a value that is already a failure HRESULT from being wrapped a
    // second time.
    if (win32Code <= 0) return win32Code;
    // 32 becomes 0x80070020; a code above 65535 loses its upper half.
    return static_cast<int32_t>((static_cast<uint32_t>(win32Code) & 0xFFFFu) | 0x80070000u);
}

// The Win32 error code that stands for a failed system call's errno.
int32_t win32CodeFromErrno(int errnoValue);
// HRESULT_FROM_WIN32 of that code.
int32_t fromErrno(int errnoValue);
// The errno a facility-7 HRESULT stands for, 0 when it has none.
int errnoFromHResult(int32_t hresult);

}  // namespace kq::hr
