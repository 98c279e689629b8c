/*
 * Checks administrator logins against the http.xml users files in the configuration folders, and
 * reads and searches the configuration those logins depend on. A login name is split into server,
 * adaptor and user; authenticate then tries the virtual host's users file before the one in the
 * configuration folder. Both go through checkUsers, which classifies each stored password by its
 * form before comparing. A DerivationCost passed along the way records how much PBKDF2 work a
 * login has done, so that spendDerivation can top it up. Folder and file names are matched against
 * directory listings by findEntry. Nothing is kept here between calls.
 */
#include "control/plqmg_control_http/admin/WDXAdminAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQBase64.h"
#include "PLQMGUtils/ZQCommBridge.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQMessageCatalogue.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"
#include "platform/zqFileSystem.h"

using namespace kvr_admin_facility;

namespace {

const char16_t kDefaultRoot[] = u"_defaultRoot_";
// Exactly 14 characters, counting the '$'. storedIterations and passwordForm cut the stored text
// at a literal 14, so a different prefix means changing those numbers too.
const char16_t kPbkdf2Prefix[] = u"pbkdf2-sha256$";
// Bounds of a stored PBKDF2 password: an iteration count a login can
// afford, and the digest sizes that make sense for SHA-256.
const long kMaxIterations = 10000000;
const int kMinDigest = 16;
// Also the size of the buffer storedPasswordMatches derives into, so parsePbkdf2 has to refuse
// longer digests.
const int kMaxDigest = 64;

// Fills the catalogue text of a message id with one parameter; an id without a catalogue entry
// gives an empty string, so an error text built from it can be empty.
ZQString catalogueText(uint32_t id, const ZQString& parameter)
{
    const ZQString* templ = ZQMessageCatalogue::lookup(int(id));
    if (templ == nullptr)
        return ZQString();
    const char16_t* args[] = {parameter.c_str()};
    return ZQMessageCatalogue::format(templ->c_str(), args, 1);
}

// Adds a slash only when the folder lacks one: "/conf" and "/conf/" with "a" both give "/conf/a".
// An empty folder returns the name alone, not "/a".
ZQString joinPath(const ZQString& folder, const ZQString& name)
{
    if (folder.isEmpty() || folder.charAt(folder.length() - 1) == u'/')
        return folder + name;
    return folder + u"/" + name;
}

using Digest = ZQAdminInfo::Digest;

// Brings passwords of any length to one fixed size, which sameDigest needs: it compares a.size()
// bytes of both sides.
Digest sha256(const void* bytes, size_t n)
{
    Digest d{};
    unsigned int len = 0;
    EVP_Digest(bytes, n, d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp or ==.
bool sameDigest(const Digest& a, const Digest& b)
{
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The parts of a stored PBKDF2 password. The salt is kept as the characters written in the file,
// while the digest holds raw bytes decoded from hex.
struct Pbkdf2 {
    long iterations = 0;
    std::string salt;
    std::string digest;
};

// Value of one hex digit in either case, or -1 for any other character; parsePbkdf2 relies on the
// negative result to reject bad text.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "pbkdf2-sha256$<iterations>$<salt>$<hex>"; false when any part is malformed.
bool parsePbkdf2(const ZQString& stored, Pbkdf2& out)
{
    const ZQMBString utf8 = stored.toMultiByte();
    const std::string text(utf8.c_str(), size_t(utf8.size()));
    // A separator that is not found is carried along as npos. Searching from npos + 1 would wrap
    // to 0 and find the first '$' again.
    const size_t a = text.find('$');
    const size_t b = a == std::string::npos ? a : text.find('$', a + 1);
    const size_t c = b == std::string::npos ? b : text.find('$', b + 1);
    // Exactly three '$' are accepted, so neither the salt nor the digest can contain one.
    if (c == std::string::npos || text.find('$', c + 1) != std::string::npos)
        return false;
    const std::string iterations = text.substr(a + 1, b - a - 1);
    // At most 8 digits keeps n at or below 99999999, which fits a 32-bit long, so the sum below
    // cannot overflow before the range check.
    if (iterations.empty() || iterations.size() > 8)
        return false;
    long n = 0;
    for (char ch : iterations) {
        if (ch < '0' || ch > '9')
            return false;
        n = n * 10 + (ch - '0');
    }
    if (n < 1 || n > kMaxIterations)
        return false;
    out.iterations = n;
    out.salt = text.substr(b + 1, c - b - 1);
    if (out.salt.empty())
        return false;
    std::string hex;
    for (char ch : text.substr(c + 1)) {
        // Colons between hex digits are dropped, so "ab:cd" and "abcd" decode to the same two
        // bytes.
        if (ch != ':')
            hex += ch;
    }
    if (hex.size() % 2 != 0)
        return false;
    out.digest.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]);
        const int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.digest += char(hi * 16 + lo);
    }
    // The bounds count decoded bytes: 16 to 64 bytes means 32 to 128 hex digits.
    return int(out.digest.size()) >= kMinDigest && int(out.digest.size()) <= kMaxDigest;
}

ZQMBString decodeBase64(const ZQString& stored)
{
    return Base64(true).decode(stored.toMultiByte());
}

// Null for an empty path or a file that does not exist, so callers treat a missing users file like
// one without users.
ZQConfigNodePtr parseUsersFile(const ZQString& path)
{
    if (path.isEmpty() || !plq::util::ZQFileUtil::fileExists(path))
        return ZQConfigNodePtr();
    return ZQConfig::processFile(path);
}

}  // namespace

// Splits "server:adaptor/user" in place. "s1:a1/joe" gives server s1, adaptor a1, user joe;
// "a1/joe" keeps the default server; "joe" and "/joe" keep both defaults. The first slash splits,
// so "a1/b/c" leaves user "b/c".
void WDXAdminAuth::splitAdminUser(ZQString& adaptor, ZQString& server, ZQString& user, const ZQString& serverName)
{
    server = serverName.isEmpty() ? ZQString(u"PLQ") : serverName;
    adaptor = kDefaultRoot;
    const int slash = user.indexOf(u'/');
    if (slash < 0)
        return;
    // Taken before user is overwritten on the next line, since both come from the same string.
    ZQString prefix = user.substring(0, slash);
    user = user.substring(slash + 1, -1);
    prefix.trim();
    if (prefix.isEmpty())
        return;
    const int colon = prefix.indexOf(u':');
    if (colon < 0) {
        adaptor = prefix;
        return;
    }
    adaptor = prefix.substring(colon + 1, -1);
    ZQString named = prefix.substring(0, colon);
    named.trim();
    if (!named.isEmpty())
        server = named;
}

// Reads the main configuration file and lays admin.xml from the same folder over it. On failure
// tree is left as it was; error is filled when the file is missing or cannot be parsed, but not
// for an empty path or one without a slash, which are just logged.
bool WDXAdminAuth::loadServerConfig(const ZQString& mainFile, ZQConfigNodePtr& tree, ZQString& confDir,
                                    ZQString& error)
{
    if (mainFile.isEmpty()) {
        DiagnosticLogger::Instance()->log(ErrorMessage(kAdminFacility, int(0xC00004FF), ZQString(u"WDXAdminAuth"),
                                                       ZQString(u"loadServerConfig")));
        return false;
    }
    if (!plq::util::ZQFileUtil::fileExists(mainFile)) {
        error = catalogueText(0xC0000460, mainFile);
        DiagnosticLogger::Instance()->log(ErrorMessage(kAdminFacility, int(0xC0000460), mainFile));
        return false;
    }
    const int sep = mainFile.lastIndexOf(u'/');
    if (sep < 0) {
        DiagnosticLogger::Instance()->log(ErrorMessage(kAdminFacility, int(0xC00004FF), ZQString(u"WDXAdminAuth"),
                                                       ZQString(u"loadServerConfig")));
        return false;
    }
    // The folder of the main file, "/srv/conf" for "/srv/conf/Server.xml". It is set before
    // parsing, so it can hold a value even when the call fails.
    confDir = mainFile.substring(0, sep);
    ZQConfigNodePtr main = ZQConfig::processFile(mainFile);
    if (!main) {
        error = catalogueText(0xC0000461, mainFile);
        DiagnosticLogger::Instance()->log(ErrorMessage(kAdminFacility, int(0xC0000461), mainFile));
        return false;
    }
    // Set before admin.xml is tried, so an absent or unreadable admin.xml, or a failed merge,
    // still yields the main tree.
    tree = main;
    ZQString adminPath;
    if (findEntry(confDir, ZQString(u"admin.xml"), false, adminPath)) {
        ZQConfigNodePtr admin = ZQConfig::processFile(adminPath);
        if (admin) {
            ZQConfigNodePtr merged = ZQConfig::mergeNodes(main, admin, true);
            if (merged)
                tree = merged;
        }
    }
    return true;
}

// Finds the virtual host whose folder name or alias equals name, ignoring case, and returns the
// first match in listing order. vhost receives the folder's own spelling, not the alias asked for;
// both outputs stay untouched when nothing matches.
bool WDXAdminAuth::resolveVHostAlias(const ZQString& name, ZQString& vhost, const ZQString& confDir,
                                     ZQString& adaptor)
{
    if (name.isEmpty())
        return false;
    std::vector<ZQString> adaptors;
    if (!listFolders(confDir, adaptors))
        return false;
    for (const ZQString& a : adaptors) {
        const ZQString adaptorDir = joinPath(confDir, a);
        ZQString adaptorFile;
        // A folder counts as an adaptor when it holds an Adaptor.xml that parses; others are
        // passed over.
        if (!findEntry(adaptorDir, ZQString(u"Adaptor.xml"), false, adaptorFile) || !ZQConfig::processFile(adaptorFile))
            continue;
        std::vector<ZQString> hosts;
        // An adaptor folder that cannot be listed ends the whole search, even if a later adaptor
        // would match.
        if (!listFolders(adaptorDir, hosts))
            return false;
        for (const ZQString& h : hosts) {
            bool found = h.equalsIgnoreCase(name);
            ZQString vhostFile;
            // A match on the folder name skips this, so such a host is found without its Vhost.xml
            // being read.
            if (!found && findEntry(joinPath(adaptorDir, h), ZQString(u"Vhost.xml"), false, vhostFile)) {
                ZQConfigNodePtr tree = ZQConfig::processFile(vhostFile);
                ZQConfigNodePtr list = ZQConfigNode::SafeFindNode(tree, ZQString(u"AliasList"));
                if (list) {
                    for (ZQConfigNode* alias : list->getNodes(ZQString(u"Alias"))) {
                        ZQString text = alias->getData();
                        text.trim();
                        if (text.equalsIgnoreCase(name)) {
                            found = true;
                            break;
                        }
                    }
                }
            }
            if (found) {
                vhost = h;
                adaptor = a;
                return true;
            }
        }
    }
    return false;
}

// Returns the administrator with its scope set, or null when the login is refused; throws
// VHostDisabled for a disabled virtual host. One cost object spans both users files, so work done
// on the first counts towards the second.
ZQAdminInfoPtr WDXAdminAuth::authenticate(const ZQString& adaptor, const ZQString& confDir, const ZQString& server,
                                          const ZQString& vhost, const ZQString& user, const ZQString& password)
{
    ZQAdminInfoPtr admin(new ZQAdminInfo(user, password, confDir, server, adaptor, vhost));
    ZQString adaptorDir;
    // vhost is tested here although findEntry tests it as well: there a bad name would merely skip
    // the virtual host's file and fall through to the server-wide one.
    if (!isPathComponent(adaptor) || !isPathComponent(vhost) || !findEntry(confDir, adaptor, true, adaptorDir))
        return ZQAdminInfoPtr();
    DerivationCost cost;
    ZQString vhostDir;
    if (findEntry(adaptorDir, vhost, true, vhostDir)) {
        ZQString marker;
        // Thrown before any password is checked, so a disabled host stops server-wide
        // administrators too.
        if (findEntry(vhostDir, ZQString(u"Vhost.xml.disabled"), false, marker))
            throw VHostDisabled();
        ZQString users;
        if (findEntry(vhostDir, ZQString(u"http.xml"), false, users) && checkUsers(admin, users, password, cost)) {
            spendDerivation(cost);
            // Receives the highest iteration count found in the files read so far, which is 0 when
            // they hold no PBKDF2 password.
            admin->keepPassword(password, cost.iterations);
            admin->setScope(vhost.c_str());
            return admin;
        }
    }
    ZQString users;
    // Reached when the virtual host has no folder or users file, or when the login did not match
    // there. The null scope marks a server-wide administrator, as opposed to the host name set
    // above.
    if (findEntry(confDir, ZQString(u"http.xml"), false, users) && checkUsers(admin, users, password, cost)) {
        spendDerivation(cost);
        admin->keepPassword(password, cost.iterations);
        admin->setScope(nullptr);
        return admin;
    }
    spendDerivation(cost);
    return ZQAdminInfoPtr();
}

bool WDXAdminAuth::checkUsers(const ZQAdminInfoPtr& admin, const ZQString& usersFile, const ZQString& password)
{
    DerivationCost cost;
    const bool found = checkUsers(admin, usersFile, password, cost);
    spendDerivation(cost);
    return found;
}

// Derives a throwaway key to bring the PBKDF2 work up to the highest count seen. If the file's
// highest is 600000 and the user's own entry took 100000, another 500000 are run. Without it, an
// unknown name would be refused with no derivation at all. Raising spent makes a second call do
// nothing.
void WDXAdminAuth::spendDerivation(DerivationCost& cost)
{
    if (cost.spent >= cost.iterations)
        return;
    static const unsigned char kSalt[] = "kvr-login-cost";
    unsigned char out[32];
    ZQAdminInfo::pbkdf2("", 0, kSalt, sizeof kSalt - 1, cost.iterations - cost.spent, out, sizeof out);
    cost.spent = cost.iterations;
}

// The iteration count of a well-formed PBKDF2 password, and 0 for every other form, so plain and
// Base64 entries add nothing to the cost.
long WDXAdminAuth::storedIterations(const ZQString& stored)
{
    Pbkdf2 p;
    if (stored.length() <= 14 || stored.substring(0, 14) != kPbkdf2Prefix || !parsePbkdf2(stored, p))
        return 0;
    return p.iterations;
}

// Looks the user up in one file and adds to the caller's cost, leaving spendDerivation to the
// caller. admin is changed only after the password matched, which lets authenticate try the same
// object on a second file.
bool WDXAdminAuth::checkUsers(const ZQAdminInfoPtr& admin, const ZQString& usersFile, const ZQString& password,
                              DerivationCost& cost)
{
    if (!admin)
        return false;
    ZQConfigNodePtr tree = parseUsersFile(usersFile);
    ZQConfigNodePtr list = ZQConfigNode::SafeFindNode(tree, ZQString(u"UserList"));
    if (!list)
        return false;
    const ZQString user = admin->getUser();
    const ZQConfigNodeList entries = list->getNodes(ZQString(u"User"));
    // The cost of the file: its most expensive stored password.
    for (ZQConfigNode* entry : entries) {
        ZQConfigNodePtr stored = entry->findNode(ZQString(u"Password"));
        const long n = stored ? storedIterations(stored->getData()) : 0;
        // Keeps a maximum across calls, not a sum. It runs over all entries before the lookup, so
        // the figure is complete even when the user is not found.
        if (n > cost.iterations)
            cost.iterations = n;
    }
    for (ZQConfigNode* entry : entries) {
        const ZQString name = entry->getAttribute(ZQString(u"name"));
        // User names are compared with case, unlike the folder names matched by findEntry.
        if (name.isEmpty() || !name.equals(user))
            continue;
        // The first User of the name decides; a second one is never read.
        ZQConfigNodePtr stored = entry->findNode(ZQString(u"Password"));
        const ZQString text = stored ? stored->getData() : ZQString();
        const ZQString encrypt = stored ? stored->getAttribute(ZQString(u"encrypt")) : ZQString();
        // Counted before the comparison because a wrong password costs the same derivation as a
        // right one.
        if (passwordForm(text, encrypt) == FORM_PBKDF2)
            cost.spent += storedIterations(text);
        if (!storedPasswordMatches(text, encrypt, password))
            return false;
        // The address rules come from the User entry itself; addressAllowed reads them later, so
        // it is meaningful after a successful check.
        admin->addressPermissions().configure(ZQConfigNodePtr(entry));
        admin->setAuthenticated(true);
        admin->methodPermissions().setAllowList(ZQString(u"All"));
        admin->methodPermissions().setOrder(ZQString(u"Allow,Deny"));
        return true;
    }
    return false;
}

bool WDXAdminAuth::addressAllowed(const ZQAdminInfo& admin, const SockAddrStore& peer)
{
    const ZQPermissionSet& rules = admin.addressPermissions();
    return ZQCommBridge::acceptAddress(&peer, rules.getAllowList(), rules.getDenyList(), rules.getOrder(), nullptr);
}

// True for a name that stays within one folder level. Both slash kinds are refused, and so is a
// zero character, which would cut the name short once passed on as a C string.
bool WDXAdminAuth::isPathComponent(const ZQString& name)
{
    if (name.isEmpty() || name == u"." || name == u"..")
        return false;
    for (int i = 0; i < name.length(); ++i) {
        const char16_t c = name.charAt(i);
        if (c == u'/' || c == u'\\' || c == 0)
            return false;
    }
    return true;
}

// Looks name up in the folder's listing, preferring an exact match over one ignoring case. With
// "Live" and "live" present, "live" finds itself in either listing order, while "LIVE" gets
// whichever comes first. path is set only on success.
bool WDXAdminAuth::findEntry(const ZQString& folder, const ZQString& name, bool wantDir, ZQString& path)
{
    if (!isPathComponent(name))
        return false;
    std::vector<ZQFsDirEntry> entries;
    if (!zqFsListDir(folder.toMultiByte().c_str(), entries))
        return false;
    // An exact match first, so that two names differing in case only find
    // the one asked for.
    const ZQMBString wanted = name.toMultiByte();
    const ZQFsDirEntry* folded = nullptr;
    for (const ZQFsDirEntry& e : entries) {
        if (e.isDir != wantDir || e.name == "." || e.name == "..")
            continue;
        if (e.name == wanted.c_str()) {
            path = joinPath(folder, ZQString(e.name.c_str()));
            return true;
        }
        // Remembered but not returned yet, as an exact match may still follow. The pointer stays
        // valid because entries is not changed after the listing.
        if (folded == nullptr && ZQString(e.name.c_str()).equalsIgnoreCase(name))
            folded = &e;
    }
    if (folded == nullptr)
        return false;
    path = joinPath(folder, ZQString(folded->name.c_str()));
    return true;
}

// Appends to names without clearing it, so callers pass a fresh vector.
bool WDXAdminAuth::listFolders(const ZQString& folder, std::vector<ZQString>& names)
{
    std::vector<ZQFsDirEntry> entries;
    if (folder.isEmpty() || !zqFsListDir(folder.toMultiByte().c_str(), entries))
        return false;
    for (const ZQFsDirEntry& e : entries) {
        if (e.isDir && e.name != "." && e.name != "..")
            names.push_back(ZQString(e.name.c_str()));
    }
    return true;
}

// Decides how a stored password is to be read. The PBKDF2 prefix is tested before the encrypt
// attribute, so such a value is recognised even with encrypt="true".
WDXAdminAuth::PasswordForm WDXAdminAuth::passwordForm(const ZQString& stored, const ZQString& encrypt)
{
    if (stored.isEmpty())
        return FORM_EMPTY;
    if (stored.length() > 14 && stored.substring(0, 14) == kPbkdf2Prefix) {
        Pbkdf2 p;
        // A damaged PBKDF2 value becomes invalid instead of falling through to plain, where its
        // own text would serve as the password.
        return parsePbkdf2(stored, p) ? FORM_PBKDF2 : FORM_INVALID;
    }
    if (encrypt.equalsIgnoreCase(u"true"))
        return decodeBase64(stored).size() > 0 ? FORM_BASE64 : FORM_INVALID;
    return FORM_PLAIN;
}

// Compares the given password with the stored one in whatever form it has. Plain and Base64
// passwords are compared as SHA-256 digests, so both sides have equal length; PBKDF2 derives as
// many bytes as the stored digest holds.
bool WDXAdminAuth::storedPasswordMatches(const ZQString& stored, const ZQString& encrypt, const ZQString& given)
{
    const ZQMBString givenBytes = given.toMultiByte();
    const Digest givenDigest = sha256(givenBytes.c_str(), size_t(givenBytes.size()));
    bool same = false;
    switch (passwordForm(stored, encrypt)) {
    case FORM_PLAIN: {
        const ZQMBString bytes = stored.toMultiByte();
        same = sameDigest(sha256(bytes.c_str(), size_t(bytes.size())), givenDigest);
        break;
    }
    case FORM_BASE64: {
        const ZQMBString bytes = decodeBase64(stored);
        same = sameDigest(sha256(bytes.c_str(), size_t(bytes.size())), givenDigest);
        break;
    }
    case FORM_PBKDF2: {
        Pbkdf2 p;
        // The result needs no check: passwordForm has just parsed the same text successfully.
        parsePbkdf2(stored, p);
        unsigned char derived[kMaxDigest];
        // The derivation must succeed first, since derived is uninitialised until then.
        same = ZQAdminInfo::pbkdf2(givenBytes.c_str(), size_t(givenBytes.size()),
                                   reinterpret_cast<const unsigned char*>(p.salt.data()), p.salt.size(),
                                   p.iterations, derived, p.digest.size()) &&
               CRYPTO_memcmp(derived, p.digest.data(), p.digest.size()) == 0;
        break;
    }
    // Empty and malformed stored passwords end here and match nothing.
    default:
        break;
    }
    // An empty given password is refused whatever the stored form, even if its digest would match.
    return same && !given.isEmpty();
}

namespace {

// Counts the users of one users file who can log in, warning about every
// stored password that is not in the PBKDF2 form.
int countUsers(const ZQString& file, const ZQString& where)
{
    ZQConfigNodePtr list = ZQConfigNode::SafeFindNode(parseUsersFile(file), ZQString(u"UserList"));
    if (!list)
        return 0;
    int usable = 0;
    for (ZQConfigNode* entry : list->getNodes(ZQString(u"User"))) {
        const ZQString name = entry->getAttribute(ZQString(u"name"));
        if (name.isEmpty())
            continue;
        ZQConfigNodePtr stored = entry->findNode(ZQString(u"Password"));
        const ZQString text = stored ? stored->getData() : ZQString();
        const ZQString encrypt = stored ? stored->getAttribute(ZQString(u"encrypt")) : ZQString();
        ZQString note;
        switch (WDXAdminAuth::passwordForm(text, encrypt)) {
        case WDXAdminAuth::FORM_PBKDF2:
            ++usable;
            break;
        case WDXAdminAuth::FORM_PLAIN:
        case WDXAdminAuth::FORM_BASE64:
            ++usable;
            note.format(u"Administrator %S in %S: the password is stored readable; store it as pbkdf2-sha256",
                        name.c_str(), where.c_str());
            break;
        case WDXAdminAuth::FORM_EMPTY:
            note.format(u"Administrator %S in %S has no password and cannot log in", name.c_str(), where.c_str());
            break;
        default:
            note.format(u"Administrator %S in %S: the stored password is malformed and cannot match", name.c_str(),
                        where.c_str());
            break;
        }
        // Left empty for the PBKDF2 form, so those entries are counted without a warning.
        if (!note.isEmpty())
            DiagnosticLogger::Instance()->log(WarningMessage(kAdminFacility, 0x40000495, note));
    }
    return usable;
}

}  // namespace

// Counts the usable entries in every virtual host's users file and in the server-wide one, so two
// in a host file and one server-wide give 3. When the result is 0, why holds a reason; a text
// already in it is kept, so pass it empty.
int WDXAdminAuth::countAdministrators(const ZQString& confDir, ZQString& why)
{
    std::vector<ZQString> adaptors;
    if (!listFolders(confDir, adaptors)) {
        why = ZQString(u"the configuration folder cannot be listed: ") + confDir;
        return 0;
    }
    int usable = 0;
    bool anyUsers = false;
    for (const ZQString& a : adaptors) {
        const ZQString adaptorDir = joinPath(confDir, a);
        std::vector<ZQString> hosts;
        // The result is ignored on purpose of the count: an adaptor folder that cannot be listed
        // adds no hosts, and the others are still counted.
        listFolders(adaptorDir, hosts);
        for (const ZQString& h : hosts) {
            ZQString file;
            if (findEntry(joinPath(adaptorDir, h), ZQString(u"http.xml"), false, file)) {
                anyUsers = true;
                usable += countUsers(file, file);
            }
        }
    }
    ZQString serverUsers;
    if (findEntry(confDir, ZQString(u"http.xml"), false, serverUsers)) {
        const int n = countUsers(serverUsers, serverUsers);
        anyUsers = anyUsers || n > 0;
        // Server administrators log in through an adaptor folder.
        if (n > 0 && adaptors.empty())
            why = ZQString(u"no adaptor folder (such as _defaultRoot_) to log in through in ") + confDir;
        else
            usable += n;
    }
    if (usable == 0 && why.isEmpty()) {
        why = anyUsers ? ZQString(u"no administrator with a password in the users files below ") + confDir
                       : ZQString(u"no administrator (User with a Password in a UserList) below ") + confDir;
    }
    return usable;
}
