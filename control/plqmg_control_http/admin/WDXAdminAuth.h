// WDXAdminAuth: the administrator checks of the administration server, run
// by the HTTP request path and the RTMP session before any method:
// splitting "server:adaptor/user" names, loading the server configuration,
// resolving a virtual-host name or alias to its adaptor and folder, and
// checking a user and password against the virtual host's and the server's
// users files.
//
// Configuration layout, below the folder of the main configuration file
// (conf): conf/http.xml (server administrators), an optional conf/admin.xml,
// conf/<adaptor>/Adaptor.xml, conf/<adaptor>/<vhost>/{Vhost.xml, http.xml,
// Vhost.xml.disabled}. Every name below conf is found by a case-folding
// lookup in the folder's listing. An adaptor or virtual-host name that comes
// from a login must be one path component (no '/', '\', NUL, "." or ".."
// and not empty); it is matched against the listing, never joined onto a
// path, so a login cannot name a file outside the tree.
//
// Stored passwords (the Password element of a User) come in three forms:
// "pbkdf2-sha256$<iterations>$<salt>$<hex digest>" (PBKDF2-HMAC-SHA256 of the
// password under the salt text; the digest may carry ':' between bytes as
// `openssl kdf` prints it), Base64 text with encrypt="true", or plain text.
// Comparisons run in constant time over digests; an empty stored password
// never matches.
//
// Threads: no state; any number of threads may run the checks at once.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINAUTH_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINAUTH_H

#include <vector>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/admin/ZQAdminInfo.h"

class WDXAdminAuth {
public:
    // Server name serverName ("PLQ" when empty), adaptor "_defaultRoot_";
    // a "prefix/" before the user name sets the adaptor, a "server:" before
    // the adaptor (in the prefix) the server.
    static void splitAdminUser(ZQString& adaptor, ZQString& server, ZQString& user, const ZQString& serverName);

    // Reads the main configuration file mainFile (and conf/admin.xml laid
    // over it when it reads); confDir becomes mainFile's folder. False, with
    // the catalogue text in error (logged as 0xC0000460 or 0xC0000461), when
    // the file is missing or does not read.
    static bool loadServerConfig(const ZQString& mainFile, ZQConfigNodePtr& tree, ZQString& confDir,
                                 ZQString& error);

    // Looks name up as a virtual-host folder or a Vhost.xml alias under
    // every adaptor folder holding an Adaptor.xml; found: vhost and adaptor
    // become the folders' names, true.
    static bool resolveVHostAlias(const ZQString& name, ZQString& vhost, const ZQString& confDir, ZQString& adaptor);

    // The virtual host's users, then the server's. Null when the adaptor
    // folder is missing, a name is no path component, or no file holds the
    // user with that password. Throws VHostDisabled when the virtual host
    // holds Vhost.xml.disabled.
    //
    // Every outcome costs one PBKDF2 derivation of the users files' cost
    // (the largest iteration count stored there): a user who is not listed
    // or whose password is stored readable gets a derivation of a dummy, so
    // the time of a refusal does not tell who exists.
    static ZQAdminInfoPtr authenticate(const ZQString& adaptor, const ZQString& confDir, const ZQString& server,
                                       const ZQString& vhost, const ZQString& user, const ZQString& password);

    // The first User named user in the UserList of usersFile; when its
    // stored password matches password, admin gets the user's address rules,
    // the method rules (allow "All", order "Allow,Deny") and is marked
    // authenticated.
    static bool checkUsers(const ZQAdminInfoPtr& admin, const ZQString& usersFile, const ZQString& password);

    // What the checks of one login cost: the largest PBKDF2 iteration count
    // of the users files read, and the iterations already derived.
    struct DerivationCost {
        long iterations = 0;
        long spent = 0;
    };
    static bool checkUsers(const ZQAdminInfoPtr& admin, const ZQString& usersFile, const ZQString& password,
                           DerivationCost& cost);
    // Derives over nothing that can match for the iterations of the cost not
    // yet spent, so that every login costs the same.
    static void spendDerivation(DerivationCost& cost);

    // Whether the address passes the administrator's address rules.
    static bool addressAllowed(const ZQAdminInfo& admin, const SockAddrStore& peer);

    // One file or folder name: not empty, not "." or "..", no '/', '\' or NUL.
    static bool isPathComponent(const ZQString& name);
    // The entry of folder whose name equals name without regard to case (a
    // folder when wantDir, else anything else); found's path in path.
    static bool findEntry(const ZQString& folder, const ZQString& name, bool wantDir, ZQString& path);
    // The subfolders of folder in listing order ("." and ".." left out).
    static bool listFolders(const ZQString& folder, std::vector<ZQString>& names);

    enum PasswordForm { FORM_EMPTY, FORM_PLAIN, FORM_BASE64, FORM_PBKDF2, FORM_INVALID };
    // The form of a stored password (encrypt is the encrypt attribute).
    static PasswordForm passwordForm(const ZQString& stored, const ZQString& encrypt);
    // Whether given matches the stored password.
    static bool storedPasswordMatches(const ZQString& stored, const ZQString& encrypt, const ZQString& given);
    // The iteration count of a stored PBKDF2 password; 0 for other forms.
    static long storedIterations(const ZQString& stored);

    // The administrators who can log in: every User with a usable stored
    // password in conf/http.xml (server scope, when an adaptor folder with
    // Adaptor.xml exists to log in through) and in each virtual host's
    // http.xml. A stored password in plain or Base64 form gets a warning
    // naming the user; an unusable one (empty, malformed) a warning too.
    // Returns how many can log in; why says what was missing when none.
    static int countAdministrators(const ZQString& confDir, ZQString& why);
};

#endif
