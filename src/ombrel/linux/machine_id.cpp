/*
 * Derives a stable device id by hashing the first usable machine-id with the application key.
 */
#include "ombrel/linux/machine_id.h"

#include <sodium.h>

#include <fstream>
#include <string>

#include "ombrel/base/text.h"

namespace ombrel::linux_platform {

namespace {
// Fixed application key: the raw machine-id is never sent; only this keyed digest of it.
constexpr char kAppKey[] = "ombrel-device-id-v1";
}  // namespace

std::string LinuxMachineId::app_specific_id() {
    // The second path is tried when the first cannot be read or its first line is blank.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in && std::getline(in, id)) {
            id = text::strip(id);
            if (id.empty()) {
                continue;
            }
            unsigned char mac[crypto_auth_hmacsha256_BYTES];
            crypto_auth_hmacsha256_state st;
            // The length leaves out the string's terminating zero; changing the key changes the id
            // of every device.
            crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(kAppKey), sizeof kAppKey - 1);
            crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(id.data()), id.size());
            crypto_auth_hmacsha256_final(&st, mac);
            // Two hex digits per byte and a terminating zero: 2 * 32 + 1 = 65.
            char hex[2 * sizeof mac + 1];
            sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
            return hex;
        }
    }
    return "";
}

}  // namespace ombrel::linux_platform
