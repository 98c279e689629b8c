// A configuration tree of the administration server in a temporary folder,
// for the administration tests: conf/http.xml with server administrators,
// an adaptor folder with Adaptor.xml and virtual hosts with their own users,
// aliases and a disabled one.
#ifndef KVR_TESTS_CONTROL_HTTP_ADMIN_ADMINCONFTREE_H
#define KVR_TESTS_CONTROL_HTTP_ADMIN_ADMINCONFTREE_H

#include <sys/stat.h>

#include <string>

#include "tests/PLQMGUtils/ConfigTestSupport.h"

namespace admintest {

// PBKDF2-SHA256 of "pbkdf-secret" under the salt "NaCl42", 1000 rounds, as
// `openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:pbkdf-secret
// -kdfopt salt:NaCl42 -kdfopt iter:1000 PBKDF2` prints it.
inline std::string pbkdfStored();

class AdminConfTree {
public:
    // hostPortXml goes into <AdminServer> of http.xml (HostPort, Allow...).
    explicit AdminConfTree(const std::string& adminServerXml = "", const std::string& extraUsers = "")
    {
        const std::string conf = m_dir.path() + "/conf";
        ::mkdir(conf.c_str(), 0700);
        kvrtest::writeFile(conf + "/http.xml",
                           "<Root><AdminServer>" + adminServerXml +
                               "</AdminServer><UserList>"
                               "<User name=\"root\"><Password>rootpw</Password></User>"
                               "<User name=\"both\"><Password>serverpw</Password></User>"
                               "<User name=\"b64\"><Password encrypt=\"TRUE\">YjY0cHc=</Password></User>"
                               "<User name=\"b64plain\"><Password encrypt=\"yes\">YjY0cHc=</Password></User>"
                               "<User name=\"nopw\"></User>"
                               "<User name=\"\"><Password>x</Password></User>"
                               "<User name=\"local\"><Password>localpw</Password><Allow>10.1.1.1</Allow>"
                               "<Order>Allow,Deny</Order></User>"
                               "<User name=\"pbkdf\"><Password>" +
                               pbkdfStored() + "</Password></User>" + extraUsers +
                               "</UserList></Root>");
        mkdirs("_defaultRoot_/_defaultVHost_");
        kvrtest::writeFile(conf + "/_defaultRoot_/Adaptor.xml", "<Root/>");
        kvrtest::writeFile(conf + "/_defaultRoot_/_defaultVHost_/Vhost.xml", "<VirtualHost/>");
        mkdirs("site1/Alpha");
        kvrtest::writeFile(conf + "/site1/Adaptor.xml", "<Root/>");
        kvrtest::writeFile(conf + "/site1/Alpha/Vhost.xml",
                           "<VirtualHost><AliasList><Alias>  alpha.example.com </Alias></AliasList></VirtualHost>");
        kvrtest::writeFile(conf + "/site1/Alpha/http.xml",
                           "<Root><UserList><User name=\"both\"><Password>vhostpw</Password></User>"
                           "<User name=\"va\"><Password>vapw</Password></User></UserList></Root>");
        mkdirs("site1/Off");
        kvrtest::writeFile(conf + "/site1/Off/Vhost.xml", "<VirtualHost/>");
        kvrtest::writeFile(conf + "/site1/Off/Vhost.xml.disabled", "");
        kvrtest::writeFile(conf + "/site1/Off/http.xml",
                           "<Root><UserList><User name=\"va\"><Password>vapw</Password></User></UserList></Root>");
        // An adaptor folder without Adaptor.xml: no aliases through it.
        mkdirs("noxml/Beta");
        kvrtest::writeFile(conf + "/noxml/Beta/Vhost.xml", "<VirtualHost/>");
    }

    // Writes adminServerXml into <AdminServer> of http.xml in place of what
    // it held.
    void setAdminServer(const std::string& adminServerXml) const
    {
        std::string text = kvrtest::readFile(mainFile());
        const std::string open = "<AdminServer>";
        const size_t from = text.find(open) + open.size();
        text.replace(from, text.find("</AdminServer>") - from, adminServerXml);
        kvrtest::writeFile(mainFile(), text);
    }

    std::string conf() const { return m_dir.path() + "/conf"; }
    std::string mainFile() const { return conf() + "/http.xml"; }
    std::string root() const { return m_dir.path(); }
    void mkdirs(const std::string& rel) const
    {
        std::string path = conf();
        size_t start = 0;
        while (start <= rel.size()) {
            size_t slash = rel.find('/', start);
            path += "/" + rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            ::mkdir(path.c_str(), 0700);
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
    }

private:
    kvrtest::TempDir m_dir;
};

inline std::string pbkdfStored()
{
    return "pbkdf2-sha256$1000$NaCl42$"
           "1C:B1:84:82:66:3D:18:B4:46:C4:89:E6:1A:61:07:82:47:0D:9D:A2:9F:E0:D7:99:ED:57:B0:66:74:E8:50:F7";
}

} // namespace admintest

#endif
