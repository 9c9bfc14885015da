#include "platform/gss/acceptor.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <algorithm>
#include <cstring>

namespace gss {

namespace {

bool same_oid(gss_const_OID a, const void* elements, std::size_t length) {
    return a != GSS_C_NO_OID && a->length == length && std::memcmp(a->elements, elements, length) == 0;
}

std::string package_of(gss_const_OID mech) {
    static const unsigned char krb5[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};  // 1.2.840.113554.1.2.2
    static const unsigned char krb5_ms[] = {0x2a, 0x86, 0x48, 0x82, 0xf7, 0x12, 0x01, 0x02, 0x02};  // 1.2.840.48018.1.2.2
    static const unsigned char ntlm[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};  // 1.3.6.1.4.1.311.2.2.10
    if (same_oid(mech, krb5, sizeof krb5) || same_oid(mech, krb5_ms, sizeof krb5_ms)) return "Kerberos";
    if (same_oid(mech, ntlm, sizeof ntlm)) return "NTLM";
    if (mech == GSS_C_NO_OID) return {};
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    std::string out;
    if (gss_oid_to_str(&minor, const_cast<gss_OID>(mech), &text) == GSS_S_COMPLETE)
        out.assign(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return out;
}

// The account name of an authenticated client name; empty for an anonymous or empty name.
std::string user_of(gss_name_t name) {
    if (name == GSS_C_NO_NAME) return {};
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    gss_OID type = GSS_C_NO_OID;
    std::string out;
    if (gss_display_name(&minor, name, &text, &type) == GSS_S_COMPLETE) {
        const bool anonymous = type != GSS_C_NO_OID && GSS_C_NT_ANONYMOUS != GSS_C_NO_OID &&
                               same_oid(type, GSS_C_NT_ANONYMOUS->elements, GSS_C_NT_ANONYMOUS->length);
        // gss-ntlmssp counts the terminating NUL in the length; a name ends at its first NUL.
        std::string displayed(static_cast<const char*>(text.value), text.length);
        displayed.erase(std::min(displayed.find('\0'), displayed.size()));
        if (!anonymous) out = account_name(displayed);
    }
    gss_release_buffer(&minor, &text);
    return out;
}

}  // namespace

std::string account_name(const std::string& displayed) {
    std::string name = displayed;
    if (const auto slash = name.rfind('\\'); slash != std::string::npos) name.erase(0, slash + 1);
    if (const auto at = name.find('@'); at != std::string::npos) name.erase(at);
    // The anonymous Kerberos principal, should a mechanism report it under another name type.
    if (name == "WELLKNOWN/ANONYMOUS") name.clear();
    return name;
}

credentials::credentials() {
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                             &cred_, nullptr, nullptr);
    if (GSS_ERROR(major)) throw credentials_error{major, minor};
}

credentials::~credentials() {
    OM_uint32 minor = 0;
    if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
}

struct acceptor::state {
    std::shared_ptr<const gss::credentials> creds;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
};

acceptor::acceptor(std::shared_ptr<const credentials> shared) : state_(std::make_unique<state>()) {
    if (!shared) throw credentials_error{GSS_S_NO_CRED, 0};
    state_->creds = std::move(shared);
}

acceptor::~acceptor() {
    OM_uint32 minor = 0;
    if (state_->context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &state_->context, GSS_C_NO_BUFFER);
}

accept_result acceptor::accept(const std::vector<std::uint8_t>& token, bool fresh) {
    OM_uint32 minor = 0;
    if (fresh && state_->context != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &state_->context, GSS_C_NO_BUFFER);
    gss_buffer_desc input{token.size(), const_cast<std::uint8_t*>(token.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    gss_OID mech = GSS_C_NO_OID;
    OM_uint32 flags = 0;
    const OM_uint32 major = gss_accept_sec_context(&minor, &state_->context, state_->creds->cred_, &input,
                                                   GSS_C_NO_CHANNEL_BINDINGS, &source, &mech, &output, &flags,
                                                   nullptr, nullptr);
    accept_result result;
    result.major = major;
    result.minor = minor;
    if (output.length != 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(output.value);
        result.output.assign(bytes, bytes + output.length);
    }
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &output);
    if (GSS_ERROR(major)) {
        result.status = accept_result::state::failed;
    } else if (major & GSS_S_CONTINUE_NEEDED) {
        result.status = accept_result::state::continue_needed;
    } else {
        result.status = accept_result::state::complete;
        if ((flags & GSS_C_ANON_FLAG) == 0) result.user_name = user_of(source);
        result.package = package_of(mech);
    }
    if (source != GSS_C_NO_NAME) gss_release_name(&ignored, &source);
    return result;
}

}  // namespace gss
