/*
 * Tests administrator sign-in in layers. The WDXAdminAuth tests cover the separate steps:
 * splitting the typed name, checking path parts, resolving a virtual host, comparing a stored
 * password and loading the configuration. The WDXAdminLogin tests then send whole requests, where
 * a request and peer address go in and a result and an identity come out, and that identity is
 * later handed to recheck. Failures are counted per address by a guard, so tests that fail often
 * either spread the addresses or supply their own clock. The last two tests compare the time and
 * the key derivations that refusals cost.
 */
#include "control/plqmg_control_http/admin/WDXAdminAuth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "control/plqmg_control_http/admin/WDXAdminLogin.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/admin_test_tools.h"

namespace {

using kvrtest::utf8;

// Goes through c_str(), so text behind an embedded NUL would be lost; a string that needs one must
// be built with an explicit length, as PathComponents does.
ZQString z(const std::string& s)
{
    return ZQString(s.c_str());
}

// The port is 0 because the address rules and the guard are tested by IP text alone.
SockAddrStore peer(const char* ip)
{
    return SockAddrStore(ZQString(ip), SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP);
}

// The user string is both input and output: it starts as the typed text and ends as the bare name.
// Only the first slash separates, so "a/b/c" gives adaptor "a" and user "b/c". A blank adaptor
// falls back to the default only when no server is typed: "/admin" gives _defaultRoot_, but
// "srv:/admin" leaves the adaptor empty.
TEST(WDXAdminAuthTest, SplitAdminUser)
{
    // serverName is what the caller offers as its own server name. It is used when none is typed,
    // as " /admin" with "own" shows, and an empty one ends as "PLQ". A blank before the colon
    // counts as no server either.
    const struct {
        const char* given;
        const char* serverName;
        const char* user;
        const char* adaptor;
        const char* server;
    } cases[] = {
        {"admin", "", "admin", "_defaultRoot_", "PLQ"},
        {"site1/admin", "", "admin", "site1", "PLQ"},
        {"srv:site1/admin", "", "admin", "site1", "srv"},
        {"/admin", "", "admin", "_defaultRoot_", "PLQ"},
        {" /admin", "own", "admin", "_defaultRoot_", "own"},
        {"srv:/admin", "", "admin", "", "srv"},
        {" :site1/admin", "", "admin", "site1", "PLQ"},
        {"a/b/c", "", "b/c", "a", "PLQ"},
    };
    for (const auto& c : cases) {
        ZQString user(c.given), adaptor, server;
        WDXAdminAuth::splitAdminUser(adaptor, server, user, ZQString(c.serverName));
        EXPECT_EQ(c.user, utf8(user)) << c.given;
        EXPECT_EQ(c.adaptor, utf8(adaptor)) << c.given;
        EXPECT_EQ(c.server, utf8(server)) << c.given;
    }
}

// A component becomes one folder name in a path, so both kinds of slash, the empty string, "." and
// ".." are refused.
TEST(WDXAdminAuthTest, PathComponents)
{
    for (const char16_t* bad : {u"", u".", u"..", u"../x", u"a/../b", u"a\\b", u"a/b", u"/"})
        EXPECT_FALSE(WDXAdminAuth::isPathComponent(ZQString(bad))) << utf8(ZQString(bad));
    // The explicit length 3 carries the NUL into the string. Without it the literal would end
    // after "a", which is an ordinary name, and the NUL rule would go untested.
    EXPECT_FALSE(WDXAdminAuth::isPathComponent(ZQString(u"a\0b", 3)));
    // Dots alone are no reason to refuse: just the exact names "." and ".." are special, so "..."
    // and ".hidden" pass.
    for (const char16_t* good : {u"site1", u"_defaultRoot_", u"...", u"alpha.example.com", u".hidden"})
        EXPECT_TRUE(WDXAdminAuth::isPathComponent(ZQString(good))) << utf8(ZQString(good));
}

// Runs authenticate directly, without the address guard, so the many refusals in the table cannot
// block later rows.
TEST(WDXAdminAuthTest, AuthenticationCases)
{
    admintest::AdminConfTree tree;
    const ZQString conf = z(tree.conf());
    // The scope column doubles as the expected outcome: a negative value means a null identity,
    // any other value is the scope the identity must carry. The rows with user "both" show that
    // the matching password picks the level: "vhostpw" gives the virtual host scope, "serverpw"
    // the server scope.
    const struct {
        const char* adaptor;
        const char* vhost;
        const char* user;
        const char* password;
        int scope;  // -1: refused
    } cases[] = {
        {"_defaultRoot_", "_defaultVHost_", "root", "rootpw", ZQAdminInfo::SCOPE_SERVER},
        {"_defaultRoot_", "_defaultVHost_", "root", "wrong", -1},
        {"_defaultRoot_", "_defaultVHost_", "root", "ROOTPW", -1},
        {"_defaultRoot_", "_defaultVHost_", "Root", "rootpw", -1},
        {"_defaultRoot_", "_defaultVHost_", "nobody", "x", -1},
        // One user at two levels: each password gives its own scope.
        {"site1", "Alpha", "both", "vhostpw", ZQAdminInfo::SCOPE_VHOST},
        {"site1", "Alpha", "both", "serverpw", ZQAdminInfo::SCOPE_SERVER},
        {"site1", "Alpha", "va", "vapw", ZQAdminInfo::SCOPE_VHOST},
        // Folder names match without regard to case.
        {"SITE1", "alpha", "va", "vapw", ZQAdminInfo::SCOPE_VHOST},
        // encrypt="TRUE" compares the decoded text; another value the text.
        {"_defaultRoot_", "_defaultVHost_", "b64", "b64pw", ZQAdminInfo::SCOPE_SERVER},
        {"_defaultRoot_", "_defaultVHost_", "b64", "YjY0cHc=", -1},
        {"_defaultRoot_", "_defaultVHost_", "b64plain", "YjY0cHc=", ZQAdminInfo::SCOPE_SERVER},
        // No Password, or an empty user name: nobody gets in.
        {"_defaultRoot_", "_defaultVHost_", "nopw", "", -1},
        {"_defaultRoot_", "_defaultVHost_", "", "x", -1},
        {"_defaultRoot_", "_defaultVHost_", "pbkdf", "pbkdf-secret", ZQAdminInfo::SCOPE_SERVER},
        {"_defaultRoot_", "_defaultVHost_", "pbkdf", "pbkdf-secreT", -1},
        // No adaptor folder: refused although conf/http.xml lists the user.
        {"missing", "_defaultVHost_", "root", "rootpw", -1},
        // Names that leave the tree never reach a file.
        {"..", "_defaultVHost_", "root", "rootpw", -1},
        {"../conf", "_defaultVHost_", "root", "rootpw", -1},
        {"site1", "../../conf/site1/Alpha", "va", "vapw", -1},
        {"", "_defaultVHost_", "root", "rootpw", -1},
    };
    for (const auto& c : cases) {
        ZQAdminInfoPtr admin = WDXAdminAuth::authenticate(ZQString(c.adaptor), conf, ZQString(u"PLQ"),
                                                          ZQString(c.vhost), ZQString(c.user), ZQString(c.password));
        const std::string what = std::string(c.adaptor) + "/" + c.vhost + " " + c.user;
        // A refusal is a null pointer, not an identity marked as unauthenticated, so the remaining
        // checks must be skipped for it.
        if (c.scope < 0) {
            EXPECT_FALSE(admin) << what;
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines dereference the pointer.
        ASSERT_TRUE(admin) << what;
        EXPECT_TRUE(admin->isAuthenticated()) << what;
        EXPECT_EQ(c.scope, admin->scope()) << what;
        // The identity must accept the password as typed, whatever its stored form. For "b64" that
        // is "b64pw", not the encoded text in the file.
        EXPECT_TRUE(admin->passwordMatches(ZQString(c.password))) << what;
        EXPECT_FALSE(admin->passwordMatches(ZQString(u"other"))) << what;
        EXPECT_TRUE(admin->methodPermissions().isAllowed(ZQString(u"getAdmins"))) << what;
    }
    // A disabled virtual host refuses everyone, server administrators too,
    // before a password is compared.
    for (const char* user : {"va", "root"})
        EXPECT_THROW(WDXAdminAuth::authenticate(ZQString(u"site1"), conf, ZQString(u"PLQ"), ZQString(u"Off"),
                                                ZQString(user), ZQString(u"wrong")),
                     VHostDisabled);
}

// The scope comes from setScope alone: the virtual host "v" given to the constructor still leaves
// it at 0, unknown. A null or empty name means the whole server (1), a non-empty one a virtual
// host (2).
TEST(WDXAdminAuthTest, AdminInfoScope)
{
    ZQAdminInfo info(ZQString(u"u"), ZQString(u"p"), ZQString(u"/c"), ZQString(u"PLQ"), ZQString(u"a"),
                     ZQString(u"v"));
    EXPECT_EQ(0, info.scope());
    EXPECT_EQ("unknown", utf8(info.scopeName()));
    info.setScope(nullptr);
    EXPECT_EQ("server", utf8(info.scopeName()));
    info.setScope(u"");
    EXPECT_EQ(1, info.scope());
    info.setScope(u"v");
    EXPECT_EQ("vhost", utf8(info.scopeName()));
    EXPECT_EQ(2, info.scope());
    // The empty password is refused twice: here against the stored "p", and below against an
    // identity whose own password is empty, where plain equality would have let it in.
    EXPECT_FALSE(info.passwordMatches(ZQString()));
    ZQAdminInfo empty(ZQString(u"u"), ZQString(), ZQString(), ZQString(), ZQString(), ZQString());
    EXPECT_FALSE(empty.passwordMatches(ZQString()));
}

// The form is read from the stored text together with the encrypt attribute. Text that starts like
// a PBKDF2 entry but breaks its layout must be reported as invalid and not be treated as a plain
// password.
TEST(WDXAdminAuthTest, StoredPasswordForms)
{
    // 64 hex digits, that is 32 bytes: the key derived from "pbkdf-secret" with salt "NaCl42" and
    // 1000 iterations, as the match below the table confirms.
    const std::string hex = "1cb18482663d18b446c489e61a610782470d9da29fe0d799ed57b06674e850f7";
    // Each invalid PBKDF2 row breaks one rule: digest too short, iteration count zero, count too
    // large, empty salt, a fifth field, a count that is not all digits, and a non-hex digit. The
    // last row drops one digit and appends "g", so the length stays 64 and the digit check alone
    // can refuse it.
    const struct {
        std::string stored;
        const char* encrypt;
        WDXAdminAuth::PasswordForm form;
    } cases[] = {
        {"", "", WDXAdminAuth::FORM_EMPTY},
        {"plain", "", WDXAdminAuth::FORM_PLAIN},
        {"cGxhaW4=", "true", WDXAdminAuth::FORM_BASE64},
        {"!!!", "True", WDXAdminAuth::FORM_INVALID},
        {"pbkdf2-sha256$1000$NaCl42$" + hex, "", WDXAdminAuth::FORM_PBKDF2},
        {"pbkdf2-sha256$1000$NaCl42$" + hex.substr(0, 20), "", WDXAdminAuth::FORM_INVALID},
        {"pbkdf2-sha256$0$NaCl42$" + hex, "", WDXAdminAuth::FORM_INVALID},
        {"pbkdf2-sha256$99999999$NaCl42$" + hex, "", WDXAdminAuth::FORM_INVALID},
        {"pbkdf2-sha256$1000$$" + hex, "", WDXAdminAuth::FORM_INVALID},
        {"pbkdf2-sha256$1000$NaCl42$" + hex + "$x", "", WDXAdminAuth::FORM_INVALID},
        {"pbkdf2-sha256$1e3$NaCl42$" + hex, "", WDXAdminAuth::FORM_INVALID},
        {"pbkdf2-sha256$1000$NaCl42$" + hex.substr(1) + "g", "", WDXAdminAuth::FORM_INVALID},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.form, WDXAdminAuth::passwordForm(z(c.stored), ZQString(c.encrypt))) << c.stored;
    EXPECT_TRUE(WDXAdminAuth::storedPasswordMatches(z("pbkdf2-sha256$1000$NaCl42$" + hex), ZQString(),
                                                    ZQString(u"pbkdf-secret")));
    // Nothing stored matches nothing, not even an empty password.
    EXPECT_FALSE(WDXAdminAuth::storedPasswordMatches(ZQString(), ZQString(), ZQString()));
    // An undecodable base64 value must not fall back to comparing the text itself, so typing "!!!"
    // is refused although it equals what is stored.
    EXPECT_FALSE(WDXAdminAuth::storedPasswordMatches(ZQString(u"!!!"), ZQString(u"true"), ZQString(u"!!!")));
}

// A stored password made by openssl and by python3 for a random password
// and salt matches that password only.
TEST(WDXAdminAuthTest, Pbkdf2FromOpensslAndPython)
{
    // Both tools are needed, since each one produces a stored value independently of the code
    // under test.
    if (!admintest::haveTool("openssl") || !admintest::haveTool("python3"))
        GTEST_SKIP() << "openssl or python3 missing";
    // tr removes the newline that would otherwise become part of the password. Hex output also
    // needs no quoting in the shell and Python commands below.
    const std::string secret = admintest::run("openssl rand -hex 12 | tr -d '\\n'");
    const std::string salt = admintest::run("openssl rand -hex 8 | tr -d '\\n'");
    // 12 random bytes print as 24 hex digits; any other length means the command failed, and an
    // empty secret would make the later checks meaningless.
    ASSERT_EQ(24u, secret.size());
    // The salt is passed as text, not as decoded bytes, just as Python gets it below. openssl kdf
    // prints upper-case pairs separated by colons while Python's hex() prints plain lower-case
    // digits, so both spellings of a digest must be accepted.
    std::string hex = admintest::run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:" + secret +
                                     " -kdfopt salt:" + salt + " -kdfopt iter:20000 PBKDF2 | tr -d '\\n'");
    ASSERT_FALSE(hex.empty());
    const std::string fromOpenssl = "pbkdf2-sha256$20000$" + salt + "$" + hex;
    // The single quotes around the script keep the shell from expanding the dollar signs that
    // separate the fields. The count 7777 differs from openssl's 20000, so the count must be read
    // from the entry.
    const std::string fromPython = admintest::run(
        "python3 -c 'import hashlib,sys;print(\"pbkdf2-sha256$7777$" + salt + "$\"+hashlib.pbkdf2_hmac(\"sha256\",b\"" +
        secret + "\",b\"" + salt + "\",7777).hex(),end=\"\")'");
    for (const std::string& stored : {fromOpenssl, fromPython}) {
        EXPECT_TRUE(WDXAdminAuth::storedPasswordMatches(z(stored), ZQString(), z(secret))) << stored;
        EXPECT_FALSE(WDXAdminAuth::storedPasswordMatches(z(stored), ZQString(), z(secret + "x"))) << stored;
        // Typing the stored entry itself must fail, which shows that a derived entry is never also
        // compared as text.
        EXPECT_FALSE(WDXAdminAuth::storedPasswordMatches(z(stored), ZQString(), z(stored))) << stored;
    }
}

TEST(WDXAdminAuthTest, VHostAliasesAndConfigLoading)
{
    admintest::AdminConfTree tree;
    const ZQString conf = z(tree.conf());
    // Names match without regard to case, but the result has the folder's own spelling: "alpha"
    // gives "Alpha". A failed lookup must leave the adaptor as the caller set it.
    const struct {
        const char* name;
        bool found;
        const char* vhost;
        const char* adaptor;
    } cases[] = {
        {"alpha", true, "Alpha", "site1"},
        {"ALPHA.example.COM", true, "Alpha", "site1"},
        {"_defaultvhost_", true, "_defaultVHost_", "_defaultRoot_"},
        {"Beta", false, "", "start"},  // its adaptor folder has no Adaptor.xml
        {"", false, "", "start"},
        {"nowhere", false, "", "start"},
    };
    for (const auto& c : cases) {
        // The adaptor starts with a marker value, so a lookup that writes to it before failing is
        // noticed.
        ZQString vhost, adaptor(u"start");
        EXPECT_EQ(c.found, WDXAdminAuth::resolveVHostAlias(ZQString(c.name), vhost, conf, adaptor)) << c.name;
        EXPECT_EQ(c.vhost, utf8(vhost)) << c.name;
        EXPECT_EQ(c.adaptor, utf8(adaptor)) << c.name;
    }

    // Admin.xml is found as admin.xml and laid over the main file.
    kvrtest::writeFile(tree.conf() + "/Admin.xml", "<Root><Extra>yes</Extra></Root>");
    ZQConfigNodePtr merged;
    ZQString confDir, error;
    ASSERT_TRUE(WDXAdminAuth::loadServerConfig(z(tree.mainFile()), merged, confDir, error));
    EXPECT_EQ(tree.conf(), utf8(confDir));
    // Extra stands only in the overlay just written and UserList is not in it, so finding both
    // proves a merge and not a replacement.
    EXPECT_TRUE(ZQConfigNode::SafeFindNode(merged, ZQString(u"Extra")));
    EXPECT_TRUE(ZQConfigNode::SafeFindNode(merged, ZQString(u"UserList")));
    ZQConfigNodePtr none;
    EXPECT_FALSE(WDXAdminAuth::loadServerConfig(z(tree.conf() + "/none.xml"), none, confDir, error));
    // The error must name the file that could not be loaded, so that an operator can find it.
    EXPECT_NE(std::string::npos, utf8(error).find("none.xml"));
    // The open element is never closed, so the file exists and can be read but cannot be parsed.
    kvrtest::writeFile(tree.conf() + "/broken.xml", "<Root><open></Root>");
    EXPECT_FALSE(WDXAdminAuth::loadServerConfig(z(tree.conf() + "/broken.xml"), none, confDir, error));
}

TEST(WDXAdminAuthTest, CountAdministratorsWarnsAboutReadablePasswords)
{
    // Set up before the call under test, so that the messages it logs can be examined afterwards.
    kvrtest::SinkScope sink;
    admintest::AdminConfTree tree;
    ZQString why;
    // root, both, b64, b64plain, local, pbkdf in conf/http.xml; both, va in
    // Alpha; va in Off.
    EXPECT_EQ(9, WDXAdminAuth::countAdministrators(z(tree.conf()), why));
    // Entries are counted per level, so "both" and "va" count twice: 6 + 2 + 1 = 9. A readable
    // password such as root's earns a warning, the derived one of pbkdf does not, and nopw is
    // mentioned but not counted. The message must not repeat the password itself.
    EXPECT_TRUE(sink->saw("Administrator root in"));
    EXPECT_TRUE(sink->saw("nopw"));
    EXPECT_FALSE(sink->saw("Administrator pbkdf in"));
    EXPECT_FALSE(sink->saw("rootpw"));

    // The only user here has no Password, so the count is 0 and the reason goes to why.
    kvrtest::TempDir empty;
    ::mkdir((empty.path() + "/_defaultRoot_").c_str(), 0700);
    kvrtest::writeFile(empty.path() + "/http.xml", "<Root><UserList><User name=\"a\"/></UserList></Root>");
    EXPECT_EQ(0, WDXAdminAuth::countAdministrators(z(empty.path()), why));
    EXPECT_NE(std::string::npos, utf8(why).find("no administrator"));
}

TEST(WDXAdminLoginTest, OneAnswerForEveryFailureAndAddressRules)
{
    kvrtest::SinkScope sink;
    admintest::AdminConfTree tree;
    WDXAdminLogin login(z(tree.mainFile()), ZQString());
    // Refused rows use different peer addresses, because failures add up per address and the guard
    // would otherwise start refusing later rows. No address gets near five failures here, even if
    // the deliberately bad recheck below counts as one. The scope column matters for accepted rows
    // only.
    const struct {
        const char* user;
        const char* password;
        const char* vhost;
        const char* peer;
        WDXAdminLogin::Result result;
        int scope;
    } cases[] = {
        {"root", "rootpw", "", "127.0.0.1", WDXAdminLogin::LOGIN_ACCEPTED, ZQAdminInfo::SCOPE_SERVER},
        {"va", "vapw", "alpha.example.com", "127.0.0.2", WDXAdminLogin::LOGIN_ACCEPTED, ZQAdminInfo::SCOPE_VHOST},
        {"site1/both", "vhostpw", "Alpha", "127.0.0.3", WDXAdminLogin::LOGIN_ACCEPTED, ZQAdminInfo::SCOPE_VHOST},
        {"local", "localpw", "", "10.1.1.1", WDXAdminLogin::LOGIN_ACCEPTED, ZQAdminInfo::SCOPE_SERVER},
        // The local host is in every non-empty allow list.
        {"local", "localpw", "", "127.0.0.1", WDXAdminLogin::LOGIN_ACCEPTED, ZQAdminInfo::SCOPE_SERVER},
        {"local", "localpw", "", "10.1.1.2", WDXAdminLogin::LOGIN_REJECTED, 0},
        {"nobody", "x", "", "10.2.0.1", WDXAdminLogin::LOGIN_REJECTED, 0},
        {"root", "wrong", "", "10.2.0.2", WDXAdminLogin::LOGIN_REJECTED, 0},
        {"../x/admin", "rootpw", "", "10.2.0.3", WDXAdminLogin::LOGIN_REJECTED, 0},
        {"a/../b", "rootpw", "", "10.2.0.4", WDXAdminLogin::LOGIN_REJECTED, 0},
        {"srv:../../etc/admin", "rootpw", "", "10.2.0.5", WDXAdminLogin::LOGIN_REJECTED, 0},
        // A host name that cannot be a folder name names no virtual host:
        // the default one, where the server's administrators log in.
        {"root", "rootpw", "../site1", "10.2.0.6", WDXAdminLogin::LOGIN_ACCEPTED, ZQAdminInfo::SCOPE_SERVER},
        {"root", "rootpw", "127.0.0.1/admin", "10.2.0.6", WDXAdminLogin::LOGIN_ACCEPTED, ZQAdminInfo::SCOPE_SERVER},
        {"site1/va", "vapw", "Off", "10.2.0.7", WDXAdminLogin::LOGIN_VHOST_DISABLED, 0},
    };
    for (const auto& c : cases) {
        WDXLoginRequest r{ZQString(c.user), ZQString(c.password), ZQString(c.vhost), peer(c.peer)};
        ZQAdminInfoPtr admin;
        EXPECT_EQ(c.result, login.login(r, admin)) << c.user << " " << c.peer;
        // An identity comes back exactly when the login is accepted; a caller may rely on either
        // one.
        EXPECT_EQ(c.result == WDXAdminLogin::LOGIN_ACCEPTED, bool(admin)) << c.user;
        if (admin) {
            EXPECT_EQ(c.scope, admin->scope()) << c.user;
            // The same identity is tried with the right and then with a wrong password, so holding
            // an identity is not enough to pass recheck.
            EXPECT_TRUE(login.recheck(*admin.Ptr(), ZQString(c.password), peer(c.peer))) << c.user;
            EXPECT_FALSE(login.recheck(*admin.Ptr(), ZQString(u"bad"), peer(c.peer))) << c.user;
        }
    }
    // A configuration that cannot be read gets the same answer.
    WDXAdminLogin broken(z(tree.conf() + "/missing.xml"), ZQString());
    ZQAdminInfoPtr admin;
    EXPECT_EQ(WDXAdminLogin::LOGIN_REJECTED,
              broken.login(WDXLoginRequest{ZQString(u"root"), ZQString(u"rootpw"), ZQString(), peer("10.3.0.1")}, admin));
    // Neither function takes a reason, so code and text cannot differ between one cause of
    // rejection and another.
    EXPECT_EQ("kvr.request.rejected", std::string(WDXAdminLogin::rejectionCode()));
    EXPECT_EQ("Authentication failed.", utf8(WDXAdminLogin::rejectionText()));
    // The log names the check and the user, never a password.
    EXPECT_TRUE(sink->saw("user or password"));
    EXPECT_TRUE(sink->saw("10.2.0.2"));
    // "wrong" is a password typed in a refused row, so mistyped passwords must stay out of the log
    // as well. This also means that no log message here may use that word.
    for (const char* secret : {"rootpw", "vapw", "localpw", "wrong"})
        EXPECT_FALSE(sink->saw(secret)) << secret;
}

TEST(WDXAdminLoginTest, SixthFailureInAMinuteIsRefusedWithoutReadingFiles)
{
    admintest::AdminConfTree tree;
    int64_t now = 1000;
    // The clock reads now by reference, so the test moves time by changing the variable and never
    // has to wait.
    WDXAdminLogin login(z(tree.mainFile()), ZQString(), [&] { return now; });
    ZQAdminInfoPtr admin;
    const WDXLoginRequest wrong{ZQString(u"root"), ZQString(u"bad"), ZQString(), peer("10.9.0.1")};
    const WDXLoginRequest right{ZQString(u"root"), ZQString(u"rootpw"), ZQString(), peer("10.9.0.1")};
    // The failures fall at 1000, 1010, 1020, 1030 and 1040. The sixth try comes at 1050, when the
    // first is 50 s old and still inside the minute.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(WDXAdminLogin::LOGIN_REJECTED, login.login(wrong, admin)) << i;
        now += 10;
    }
    // The sixth try, with the right password, is refused: the address is
    // blocked, and with the users file gone nothing could have been read.
    std::remove(tree.mainFile().c_str());
    EXPECT_EQ(WDXAdminLogin::LOGIN_REJECTED, login.login(right, admin));
    // The rejection above looks the same as one for an unreadable file, so the guard is asked
    // directly whether the address is blocked.
    EXPECT_TRUE(login.guard().isBlocked(ZQString(u"10.9.0.1")));
    // recheck must refuse a blocked address too, although the password equals the one this
    // identity was built with.
    EXPECT_FALSE(login.recheck(ZQAdminInfo(ZQString(u"root"), ZQString(u"rootpw"), ZQString(), ZQString(),
                                           ZQString(), ZQString()),
                               ZQString(u"rootpw"), peer("10.9.0.1")));
    // Other addresses are not affected; the block ends after 60 s.
    EXPECT_FALSE(login.guard().isBlocked(ZQString(u"10.9.0.2")));
    // Moves the clock from 1050 to 1111, more than 60 s after the sixth try as well, so the block
    // is over even if that try were counted.
    now += 61;
    EXPECT_FALSE(login.guard().isBlocked(ZQString(u"10.9.0.1")));
    // Failures spread over more than a minute never block.
    WDXLoginGuard guard([&] { return now; });
    for (int i = 0; i < 12; ++i) {
        guard.recordFailure(ZQString(u"10.9.0.3"));
        EXPECT_FALSE(guard.isBlocked(ZQString(u"10.9.0.3"))) << i;
        now += 15;
    }
}

} // namespace

namespace {

// The stored form of password under PBKDF2-SHA256 with the iterations.
std::string pbkdf2Stored(const std::string& password, int iterations)
{
    const std::string salt = "timing-salt";
    unsigned char digest[32];
    // The output is 32 bytes, the digest size of SHA-256 and the length that the stored form
    // requires.
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      int(salt.size()), iterations, EVP_sha256(), int(sizeof digest), digest);
    std::string hex;
    // Two hex digits and the terminating NUL that snprintf writes.
    char two[3];
    for (unsigned char b : digest) {
        // The padding keeps a leading zero, so byte 10 gives "0a" and the digest always has 64
        // digits. Without it the entry could come out short and be refused as malformed.
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + salt + "$" + hex;
}

// The median microseconds of each attempt over the tries; the attempts take
// turns, so a load that comes and goes weighs on all of them alike.
std::vector<double> interleavedMedians(const std::vector<std::function<void()>>& attempts, int tries)
{
    std::vector<std::vector<double>> times(attempts.size());
    for (int i = 0; i < tries; ++i) {
        for (size_t k = 0; k < attempts.size(); ++k) {
            // Each round starts one attempt later: with four attempts, round 0 runs 0, 1, 2, 3 and
            // round 1 runs 1, 2, 3, 0. No attempt is always the first one, which might find colder
            // caches.
            const size_t a = (k + size_t(i)) % attempts.size();
            // steady_clock never runs backwards, so an adjustment of the system time cannot
            // distort a measurement.
            const auto start = std::chrono::steady_clock::now();
            attempts[a]();
            times[a].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::vector<double> medians;
    for (std::vector<double>& t : times) {
        std::sort(t.begin(), t.end());
        // The upper middle value: of 50 sorted times it is the one at index 25. A few slow
        // outliers do not move it as they would an average. tries must be at least 1, since an
        // empty list has no middle.
        medians.push_back(t[t.size() / 2]);
    }
    return medians;
}

} // namespace

// A refusal takes as long whoever is asked for: an unknown user, a known
// user's wrong password, before and after that user's successful login (the
// password a session keeps is as dear to guess as the stored one), and a
// user whose password is stored readable. Medians of 50 tries each, the
// largest within 1.5 times the smallest; a loaded machine gets one more go.
TEST(WDXAdminLoginTest, EveryRefusalCostsTheSameWhoeverIsAskedFor)
{
    kvrtest::SinkScope sink;
    // The stored entry costs 20000 iterations, enough for a refusal that skipped the derivation to
    // stand out clearly in the timings.
    admintest::AdminConfTree tree("", "<User name=\"timed\"><Password>" + pbkdf2Stored("timedpw", 20000) +
                                          "</Password></User>");
    // The clock leaps a day per call, so the guard never blocks the tries.
    int64_t now = 0;
    WDXAdminLogin login(z(tree.mainFile()), ZQString(), [&now] { return now += 86400; });
    const SockAddrStore from = peer("127.0.0.1");
    // Returns a closure for later use. It holds login and from by reference, so they must outlive
    // it, while user and password are copied pointers to string literals. The request is built
    // inside the timed part for each login attempt alike.
    auto refusedLogin = [&](const char* user, const char* password) {
        return [&login, &from, user, password] {
            WDXLoginRequest r{ZQString(user), ZQString(password), ZQString(), from};
            ZQAdminInfoPtr admin;
            EXPECT_EQ(login.login(r, admin), WDXAdminLogin::LOGIN_REJECTED) << user;
        };
    };
    WDXLoginRequest good{ZQString(u"timed"), ZQString(u"timedpw"), ZQString(), from};
    ZQAdminInfoPtr session;
    // This must come before the timing: the fourth attempt needs the session, and the successful
    // recheck makes sure it is one that has already accepted its password.
    ASSERT_EQ(login.login(good, session), WDXAdminLogin::LOGIN_ACCEPTED);
    ASSERT_TRUE(login.recheck(*session.Ptr(), ZQString(u"timedpw"), from));

    // The labels are matched to the attempts by index, so both lists must keep the same order.
    const char* const what[] = {"unknown user", "known user, wrong password", "readable stored password, wrong",
                                "after a successful login, wrong"};
    const std::vector<std::function<void()>> attempts = {
        refusedLogin("nobody", "guess"), refusedLogin("timed", "guess"), refusedLogin("root", "guess"),
        [&] { EXPECT_FALSE(login.recheck(*session.Ptr(), ZQString(u"guess"), from)); }};
    double smallest = 0;
    double largest = 0;
    // A second round runs only if the first misses the limit, and its values replace the earlier
    // ones. The final check therefore judges the last round alone.
    for (int round = 0; round < 2; ++round) {
        const std::vector<double> medians = interleavedMedians(attempts, 50);
        for (size_t i = 0; i < medians.size(); ++i)
            std::printf("%-36s %10.0f us\n", what[i], medians[i]);
        smallest = *std::min_element(medians.begin(), medians.end());
        largest = *std::max_element(medians.begin(), medians.end());
        std::printf("largest / smallest: %.2f\n", largest / smallest);
        if (largest <= 1.5 * smallest)
            break;
    }
    EXPECT_LE(largest, 1.5 * smallest);
}

namespace {

// What the checks cost, in derivations of the stored password's 20000
// iterations: one for a first login, none for the password a kept identity
// last succeeded with, one for any other password given to it, and one for
// a refused login.
TEST(WDXAdminLoginTest, AKeptIdentityChecksItsPasswordWithoutADerivation)
{
    kvrtest::SinkScope sink;
    admintest::AdminConfTree tree("", "<User name=\"timed\"><Password>" + pbkdf2Stored("timedpw", 20000) +
                                          "</Password></User>");
    int64_t now = 0;
    WDXAdminLogin login(z(tree.mainFile()), ZQString(), [&now] { return now += 86400; });
    const SockAddrStore from = peer("127.0.0.1");
    // The counter is shared by the whole process, so its value is captured now, before the first
    // login, and later readings are differences. Dividing by 20000 turns iterations into
    // derivations: 80000 more iterations read as 4.0, which a double holds exactly.
    auto derivations = [start = ZQAdminInfo::derivedIterations()] {
        return double(ZQAdminInfo::derivedIterations() - start) / 20000.0;
    };
    WDXLoginRequest good{ZQString(u"timed"), ZQString(u"timedpw"), ZQString(), from};
    ZQAdminInfoPtr session;
    ASSERT_EQ(login.login(good, session), WDXAdminLogin::LOGIN_ACCEPTED);
    EXPECT_EQ(1.0, derivations());
    // Twenty successful rechecks must leave the total at 1, so a session can be checked on each
    // request without paying for a derivation.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(login.recheck(*session.Ptr(), ZQString(u"timedpw"), from));
    EXPECT_EQ(1.0, derivations());
    // The trailing blank counts as part of the password, and even an empty one costs a full
    // derivation: 1 + 2 = 3. A cheaper refusal would show in the response time.
    EXPECT_FALSE(login.recheck(*session.Ptr(), ZQString(u"timedpw "), from));
    EXPECT_FALSE(login.recheck(*session.Ptr(), ZQString(), from));
    EXPECT_EQ(3.0, derivations());
    WDXLoginRequest bad{ZQString(u"timed"), ZQString(u"guess"), ZQString(), from};
    ZQAdminInfoPtr none;
    EXPECT_EQ(login.login(bad, none), WDXAdminLogin::LOGIN_REJECTED);
    EXPECT_EQ(4.0, derivations());
    // The failed rechecks and the refused login in between must not make the identity forget the
    // password it accepted, so this check is still free and the total stays at 4.
    EXPECT_TRUE(login.recheck(*session.Ptr(), ZQString(u"timedpw"), from));
    EXPECT_EQ(4.0, derivations());
}

} // namespace
