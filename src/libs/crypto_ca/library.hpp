#pragma once

namespace crypto {

// Stands for the initialised OpenSSL library; listeners refuse to start without it.
class ilibrary {
public:
    virtual ~ilibrary() = default;
};

class openssl_library final : public ilibrary {
public:
    openssl_library();
};

}  // namespace crypto
