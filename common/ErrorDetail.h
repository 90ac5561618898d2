#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kq {

// What exactly went wrong, attached to an Exception. Texts are UTF-8.
class ErrorDetail {
public:
    virtual ~ErrorDetail() = default;
    // The HRESULT or errno value for the kinds that carry one, 0 for the others.
    virtual int32_t code() const = 0;
    virtual std::string text() const = 0;
    // The errno of the failed system call behind it, 0 when there is none.
    virtual int systemErrno() const { return 0; }
    // What it says in plain words, for a person: no codes, no brackets, no path that the message
    // about the file names already.
    virtual std::string plainText() const { return text(); }
};

class StringErrorDetail final : public ErrorDetail {
public:
    explicit StringErrorDetail(std::string text) : text_(std::move(text)) {}
    int32_t code() const override { return 0; }
    std::string text() const override { return text_; }

private:
    std::string text_;
};

// An HRESULT with the step that failed. For facility-7 codes the system text is that of
// the errno the code came from: pass it when known, otherwise it is recovered from the code.
class HRESULTErrorDetail final : public ErrorDetail {
public:
    HRESULTErrorDetail(int32_t hresult, std::string context, int originErrno = 0);
    int32_t code() const override { return hresult_; }
    std::string text() const override;
    int systemErrno() const override;
    // The system's words for the failed call, then the step: "Permission denied, renaming".
    std::string plainText() const override;

private:
    int32_t hresult_;
    std::string context_;
    int originErrno_;
};

class ErrnoErrorDetail final : public ErrorDetail {
public:
    explicit ErrnoErrorDetail(int errnoValue) : errno_(errnoValue) {}
    int32_t code() const override { return errno_; }
    std::string text() const override;
    int systemErrno() const override { return errno_; }
    std::string plainText() const override;

private:
    int errno_;
};

class DualErrorDetail final : public ErrorDetail {
public:
    DualErrorDetail(std::unique_ptr<ErrorDetail> first, std::unique_ptr<ErrorDetail> second)
        : first_(std::move(first)), second_(std::move(second)) {}
    int32_t code() const override { return 0; }
    std::string text() const override;
    int systemErrno() const override;
    // The first's words: the second is the path the file was opened by.
    std::string plainText() const override;

private:
    std::unique_ptr<ErrorDetail> first_;
    std::unique_ptr<ErrorDetail> second_;
};

}  // namespace kq
