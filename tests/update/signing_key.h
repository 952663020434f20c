#pragma once
// A minisign key pair made by the minisign program in a temporary folder, and signatures made
// with it, both in the form the update feed and the build setting carry (base64 of file text).
#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace velto::test {

inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

enum class SigFormat { Prehashed, Legacy };

class SigningKey {
public:
    SigningKey() { minisign({"-G", "-W", "-p", pub_path(), "-s", sec_path()}); }

    // The public key file's text, and its base64 as the build setting holds it.
    std::string public_file() const { return read_text(dir_ / "key.pub"); }
    std::string public_key() const { return base64(public_file()); }

    // The signature file's text for `data`; an empty comment keeps minisign's default one.
    std::string signature_file(const std::string& data, const std::string& trusted_comment = "",
                               SigFormat format = SigFormat::Prehashed) const {
        const std::string name = "signed-" + std::to_string(++count_);
        write_text(dir_ / name, data);
        std::vector<std::string> args{
            "-S", "-s", sec_path(), "-m", (dir_ / name).string(), "-x", (dir_ / (name + ".sig")).string()};
        if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
        if (format == SigFormat::Legacy) args.push_back("-l");
        minisign(args);
        return read_text(dir_ / (name + ".sig"));
    }
    // Its base64, as a feed's "signature" holds it.
    std::string sign(const std::string& data, const std::string& trusted_comment = "",
                     SigFormat format = SigFormat::Prehashed) const {
        return base64(signature_file(data, trusted_comment, format));
    }

private:
    std::string pub_path() const { return (dir_ / "key.pub").string(); }
    std::string sec_path() const { return (dir_ / "key.sec").string(); }

    static void minisign(const std::vector<std::string>& args) {
        auto run = platform::run_capture({.program = "minisign", .args = args});
        ASSERT_TRUE(run) << "minisign did not start: " << run.error();
        ASSERT_EQ(run->status, 0) << run->out << run->err;
    }

    TempDir dir_;
    mutable int count_ = 0;
};

}  // namespace velto::test
