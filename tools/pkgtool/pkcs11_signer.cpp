#include "pkcs11_signer.h"

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "pkgtool.h"

namespace {

struct UriDeleter {
    void operator()(P11KitUri* u) const { p11_kit_uri_free(u); }
};
using UniqueUri = std::unique_ptr<P11KitUri, UriDeleter>;

// The modules to search: the one the URI names, or the system's registered
// ones. Released, and finalized, when the set ends.
class ModuleSet {
public:
    ModuleSet(const ModuleSet&) = delete;
    ModuleSet& operator=(const ModuleSet&) = delete;
    ModuleSet() = default;
    ~ModuleSet() {
        if (single_ != nullptr) {
            (void)p11_kit_module_finalize(single_);
            p11_kit_module_release(single_);
        }
        if (list_ != nullptr) {
            p11_kit_modules_finalize_and_release(list_);
        }
    }
    // Returns an error text, or nullptr.
    const char* Load(const char* path) {
        if (path != nullptr) {
            single_ = p11_kit_module_load(path, 0);
            if (single_ == nullptr) {
                return "cannot load the module";
            }
            if (p11_kit_module_initialize(single_) != CKR_OK) {
                p11_kit_module_release(single_);
                single_ = nullptr;
                return "cannot initialise the module";
            }
            modules_.push_back(single_);
            return nullptr;
        }
        list_ = p11_kit_modules_load_and_initialize(0);
        if (list_ == nullptr) {
            return "no PKCS#11 module is registered";
        }
        for (CK_FUNCTION_LIST** m = list_; *m != nullptr; ++m) {
            modules_.push_back(*m);
        }
        return nullptr;
    }
    const std::vector<CK_FUNCTION_LIST*>& Modules() const { return modules_; }

private:
    CK_FUNCTION_LIST* single_ = nullptr;
    CK_FUNCTION_LIST** list_ = nullptr;
    std::vector<CK_FUNCTION_LIST*> modules_;
};

class Session {
public:
    Session(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h) : f_(f), h_(h) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (loggedIn_) {
            (void)f_->C_Logout(h_);
        }
        (void)f_->C_CloseSession(h_);
    }
    CK_SESSION_HANDLE get() const { return h_; }
    void SetLoggedIn() { loggedIn_ = true; }

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE h_;
    bool loggedIn_ = false;
};

// The PIN of the URI: pin-value, or the first line of the pin-source file.
bool UriPin(const char* command, P11KitUri* uri, std::string* pin, bool* have) {
    *have = false;
    if (const char* v = p11_kit_uri_get_pin_value(uri); v != nullptr) {
        *pin = v;
        *have = true;
        return true;
    }
    const char* source = p11_kit_uri_get_pin_source(uri);
    if (source == nullptr) {
        return true;
    }
    std::string path = source;
    if (path.rfind("file:", 0) == 0) {
        path.erase(0, 5);
    }
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        ToolError(command, "cannot read the PIN file %s", path.c_str());
        return false;
    }
    char line[256] = {};
    const bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok) {
        ToolError(command, "the PIN file %s is empty", path.c_str());
        return false;
    }
    line[strcspn(line, "\r\n")] = '\0';
    *pin = line;
    *have = true;
    return true;
}

// Signs in the first token that the URI matches and that holds exactly one
// matching RSA private key. found tells whether such a key was seen.
bool SignInModule(const char* command, CK_FUNCTION_LIST* f, P11KitUri* uri, const std::string& pin,
                  bool havePin, const PackageDigest& digest, std::string* sig, bool* found) {
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) {
        return false;
    }
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) {
        return false;
    }
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK || p11_kit_uri_match_token_info(uri, &info) != 1) {
            continue;
        }
        CK_SESSION_HANDLE h = 0;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) {
            continue;
        }
        Session session(f, h);
        if (havePin) {
            CK_RV rv = f->C_Login(h, CKU_USER,
                                  reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                                  pin.size());
            if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
                ToolError(command, "the token refused the PIN (PKCS#11 error 0x%lx)",
                          static_cast<unsigned long>(rv));
                return false;
            }
            session.SetLoggedIn();
        }
        // The URI's attributes, narrowed to RSA private keys.
        CK_ULONG n = 0;
        CK_ATTRIBUTE* uriAttrs = p11_kit_uri_get_attributes(uri, &n);
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        std::vector<CK_ATTRIBUTE> tmpl;
        for (CK_ULONG i = 0; i < n; ++i) {
            if (uriAttrs[i].type != CKA_CLASS) {
                tmpl.push_back(uriAttrs[i]);
            }
        }
        tmpl.push_back({CKA_CLASS, &cls, sizeof cls});
        tmpl.push_back({CKA_KEY_TYPE, &type, sizeof type});
        if (f->C_FindObjectsInit(h, tmpl.data(), tmpl.size()) != CKR_OK) {
            continue;
        }
        CK_OBJECT_HANDLE keys[2];
        CK_ULONG got = 0;
        const CK_RV rv = f->C_FindObjects(h, keys, 2, &got);
        (void)f->C_FindObjectsFinal(h);
        if (rv != CKR_OK || got == 0) {
            continue;
        }
        *found = true;
        if (got > 1) {
            ToolError(command, "the URI names more than one private key; give object= or id=");
            return false;
        }
        CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
        // Raw PKCS#1 v1.5 over the 32 digest bytes: the padding is the
        // token's, and no digest-info is added, as devices expect.
        CK_RV s = f->C_SignInit(h, &mech, keys[0]);
        CK_ULONG len = 0;
        if (s == CKR_OK) {
            s = f->C_Sign(h, const_cast<CK_BYTE*>(digest), kDigestSize, nullptr, &len);
        }
        std::vector<CK_BYTE> out(len);
        if (s == CKR_OK) {
            s = f->C_Sign(h, const_cast<CK_BYTE*>(digest), kDigestSize, out.data(), &len);
        }
        if (s != CKR_OK) {
            ToolError(command, "the token could not sign (PKCS#11 error 0x%lx)",
                      static_cast<unsigned long>(s));
            return false;
        }
        sig->assign(reinterpret_cast<const char*>(out.data()), len);
        return true;
    }
    return false;
}

}  // namespace

bool Pkcs11Sign(const char* command, const std::string& uriText, const PackageDigest& digest,
                std::string* sig) {
    UniqueUri uri(p11_kit_uri_new());
    if (!uri || p11_kit_uri_parse(uriText.c_str(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN, uri.get()) !=
                    P11_KIT_URI_OK) {
        ToolError(command, "'%s' is not a PKCS#11 URI", uriText.c_str());
        return false;
    }
    std::string pin;
    bool havePin = false;
    if (!UriPin(command, uri.get(), &pin, &havePin)) {
        return false;
    }
    ModuleSet modules;
    const char* modulePath = p11_kit_uri_get_module_path(uri.get());
    if (const char* err = modules.Load(modulePath); err != nullptr) {
        ToolError(command, "%s%s%s", err, modulePath != nullptr ? " " : "",
                  modulePath != nullptr ? modulePath : "");
        return false;
    }
    bool found = false;
    for (CK_FUNCTION_LIST* f : modules.Modules()) {
        if (SignInModule(command, f, uri.get(), pin, havePin, digest, sig, &found)) {
            return true;
        }
        if (found) {
            return false;
        }
    }
    ToolError(command, "no token holds an RSA private key that %s names", uriText.c_str());
    return false;
}
