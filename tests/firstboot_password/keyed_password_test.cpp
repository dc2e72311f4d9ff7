// The keyed derivation against answers worked out once with Python's hmac and hashlib from the
// written rule, and the key file's rules.
#include "keyed_password.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.hpp"

namespace {

// Reads two hex digits per key byte, so the string needs at least 2 × key.size() digits; any extra
// characters are ignored.
KeyBytes key_from_hex(const std::string &hex) {
    KeyBytes key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return key;
}

// Lower-case hex, high nibble first, so results compare directly with the expected strings: byte
// 0x5a gives "5a".
std::string hex_of(const std::uint8_t *bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// The key is prepared once into an HmacSha256Key, and the MAC is then computed with a separate
// working SHA-256 context.
std::string hmac_hex(const std::string &key, const std::string &data) {
    HmacSha256Key prepared;
    hmac_sha256_key(&prepared, reinterpret_cast<const std::uint8_t *>(key.data()), key.size());
    Sha256Context work;
    Sha256Digest mac;
    hmac_sha256(&prepared, &work, data.data(), data.size(), &mac);
    return hex_of(mac.data(), mac.size());
}

TEST(HmacSha256, KnownAnswers) {
    // RFC 4231 test cases 1 and 2, and a key of a whole block over a message of four blocks.
    EXPECT_EQ(hmac_hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmac_hex(std::string(64, '\xaa'), std::string(200, 'x')),
              "195d3c6f6ae442a555518c607580f7e912914e7e4dea6e891e8cff56abc6d91f");
}

// The bytes 0x00 to 0x1f in order, as the 64 hex digits of a 32-byte key.
const std::string kMasterHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Each row's master key is prepared and the MAC string derives a device key whose hex form must
// match; the last row changes only the master key, which shows that the master key enters the
// result.
TEST(KeyedPassword, DeviceKeysFromTheMasterKey) {
    const struct {
        std::string master, mac, device_key;
    } rows[] = {
        {kMasterHex, "02:5a:75:c0:ff:ee",
         "25ad5dc2c2c9912d87612e6de3f61a53d8b0f892a9963b3a383ccd57902ff850"},
        {kMasterHex, "aa:bb:cc:dd:ee:ff",
         "d19cc324fb445e6ba65513ded421b8c5280012266b1b07019a6ecbfa7ba05631"},
        {kMasterHex, "00:00:00:00:00:01",
         "144954fa9dabf90b12fea98a72c304419fa6cef5d8beaee3816f577718792db2"},
        {std::string(64, 'f'), "02:5a:75:c0:ff:ee",
         "23287c8513077264e8bf629c6a4d0a4d9dd10a86122e1f574cec194985df9ba7"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mac);
        KeyBytes master = key_from_hex(row.master);
        HmacSha256Key prepared;
        hmac_sha256_key(&prepared, master.data(), master.size());
        Sha256Context work;
        KeyBytes device_key;
        derive_device_key(&prepared, &work, row.mac.c_str(), &device_key);
        KeyHex hex;
        key_to_hex(device_key, &hex);
        // std::string(hex.data()) stops at the first NUL, so key_to_hex must end the text right
        // after its 64 digits for the comparison to pass.
        EXPECT_EQ(std::string(hex.data()), row.device_key);
    }
}

// A model of 255 characters and a user name of 63, the longest the device reads.
const std::string kLongModel = [] {
    std::string model;
    for (int i = 0; i < 255; ++i)
        model += static_cast<char>('A' + i % 26);
    return model;
}();
// 1 + 61 + 1 = 63 characters; the distinct first and last letters make a dropped first or last
// character change the text.
const std::string kLongUser = "u" + std::string(61, 'x') + "z";

TEST(KeyedPassword, PasswordsFromDeviceKeys) {
    // key_1 and key_2 are the device keys the previous test expects for these two MACs, so the two
    // tests chain from master key to password.
    const std::string key_1 = "25ad5dc2c2c9912d87612e6de3f61a53d8b0f892a9963b3a383ccd57902ff850";
    const std::string key_2 = "d19cc324fb445e6ba65513ded421b8c5280012266b1b07019a6ecbfa7ba05631";
    const struct {
        std::string device_key, mac, model, user, password;
    } rows[] = {
        {key_1, "02:5a:75:c0:ff:ee", "RT-2400", "root", "9j9OLSszMeRTOtNB"},
        {key_1, "02:5a:75:c0:ff:ee", "RT-2400", "admin", "6QSBz7DJV3i3jlKE"},
        {key_2, "aa:bb:cc:dd:ee:ff", "RT-2400", "root", "CZDIPlFiAt52Jm5u"},
        {key_1, "02:5a:75:c0:ff:ee", kLongModel, "root", "AZs9CdZEU4wr2Pm0"},
        {key_1, "02:5a:75:c0:ff:ee", "RT-2400", kLongUser, "EsWzeuswrfMwlXsm"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.user + " " + row.mac + " " + std::to_string(row.model.size()));
        char password[kPasswordSize];
        // compute_keyed_password writes a NUL-terminated password into a buffer of kPasswordSize
        // bytes and returns Failure::kNone on success.
        ASSERT_EQ(compute_keyed_password(key_from_hex(row.device_key), row.mac.c_str(),
                                         row.model.c_str(), row.user.c_str(), password),
                  Failure::kNone);
        EXPECT_EQ(std::string(password), row.password);
    }
    // The unkeyed password of the same device differs: the key is what makes it.
    char unkeyed[kPasswordSize];
    // The MAC, model and user are those of the first row, so the master-derived key is the only
    // difference.
    ASSERT_EQ(compute_device_password("02:5a:75:c0:ff:ee", "RT-2400", "root", unkeyed),
              Failure::kNone);
    EXPECT_STRNE(unkeyed, "9j9OLSszMeRTOtNB");
}

// Key files in a scratch tree of the test's own.
class KeyFile : public ::testing::Test {
  protected:
    // chmod sets exactly the row's mode after writing, whatever bits the write itself left, so
    // rows such as 0604 test just those bits; the host path is returned for read_key_file.
    std::string write(const std::string &content, mode_t mode, const std::string &name = "/key") {
        box_.write(name, content, mode);
        EXPECT_EQ(::chmod(box_.host(name).c_str(), mode), 0);
        return box_.host(name);
    }
    std::string path(const std::string &name) const { return box_.host(name); }
    zu_test::Sandbox box_;
};

TEST_F(KeyFile, ContentAndModeRules) {
    const std::string hex = "25ad5dc2c2c9912d87612e6de3f61a53d8b0f892a9963b3a383ccd57902ff850";
    // Accepted content is exactly 64 lower-case hex digits, optionally followed by one line feed,
    // in a file of mode 0600 or 0400. Any other length, case or trailing byte is malformed, and
    // any group or other permission bit, execute included, is refused.
    const struct {
        const char *what;
        std::string content;
        mode_t mode;
        KeyFileStatus status;
    } rows[] = {
        {"digits", hex, 0600, KeyFileStatus::kOk},
        {"digits and a line feed", hex + "\n", 0400, KeyFileStatus::kOk},
        {"63 digits", hex.substr(1), 0600, KeyFileStatus::kMalformed},
        {"65 digits", hex + "0", 0600, KeyFileStatus::kMalformed},
        {"upper case", "25AD" + hex.substr(4), 0600, KeyFileStatus::kMalformed},
        {"carriage return and line feed", hex + "\r\n", 0600, KeyFileStatus::kMalformed},
        {"two line feeds", hex + "\n\n", 0600, KeyFileStatus::kMalformed},
        {"a zero byte", hex.substr(0, 10) + std::string(1, '\0') + hex.substr(11), 0600,
         KeyFileStatus::kMalformed},
        {"empty", "", 0600, KeyFileStatus::kMalformed},
        {"readable by the group", hex, 0640, KeyFileStatus::kOpenToOthers},
        {"readable by others", hex, 0604, KeyFileStatus::kOpenToOthers},
        {"writable by others", hex, 0602, KeyFileStatus::kOpenToOthers},
        {"group may execute", hex, 0610, KeyFileStatus::kOpenToOthers},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        KeyBytes key;
        // 0x5a in every byte tells a refused read that left the key alone apart from one that
        // wiped it to zeros.
        key.fill(0x5a);
        // Every row rewrites the same /key file, so each check sees only that row's content and
        // mode.
        EXPECT_EQ(read_key_file(write(row.content, row.mode).c_str(), ::geteuid(), &key),
                  row.status);
        if (row.status == KeyFileStatus::kOk) {
            EXPECT_EQ(hex_of(key.data(), key.size()), hex);
        } else {
            EXPECT_EQ(key, KeyBytes{}) << "a refused key is wiped";
        }
    }
}

TEST_F(KeyFile, WhatIsNotTheOwnersRegularFile) {
    const std::string hex(64, 'a');
    const std::string good = write(hex, 0600);
    KeyBytes key;
    // geteuid() + 1 names an owner that the file does not have.
    EXPECT_EQ(read_key_file(good.c_str(), ::geteuid() + 1, &key), KeyFileStatus::kWrongOwner);
    EXPECT_EQ(read_key_file(path("/missing").c_str(), ::geteuid(), &key),
              KeyFileStatus::kUnreadable);
    // The sandbox root is a directory.
    EXPECT_EQ(read_key_file(path("/").c_str(), ::geteuid(), &key), KeyFileStatus::kNotRegular);
    // A FIFO, and a link to one, are refused without waiting for a writer.
    const std::string fifo = path("/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_key_file(fifo.c_str(), ::geteuid(), &key), KeyFileStatus::kNotRegular);
    // The link target is relative, so it resolves to the FIFO in the same directory.
    ASSERT_EQ(::symlink("fifo", path("/to-fifo").c_str()), 0);
    EXPECT_EQ(read_key_file(path("/to-fifo").c_str(), ::geteuid(), &key),
              KeyFileStatus::kNotRegular);
    // A link to the owner's regular file is the file: the board may keep the key elsewhere.
    ASSERT_EQ(::symlink("key", path("/to-key").c_str()), 0);
    // The relative target "key" resolves to the file written at the start of this test.
    EXPECT_EQ(read_key_file(path("/to-key").c_str(), ::geteuid(), &key), KeyFileStatus::kOk);
}

}  // namespace
