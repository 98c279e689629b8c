// Loopback peers for the HTTP client tests: one nginx with a plain and a
// TLS server (certificate from a test CA made by openssl) plus a second
// plain server on 127.0.0.2, and a python3 server that sleeps before it
// answers. Everything lives in a temporary folder owned by the fixture.
#ifndef KVR_TESTS_CONTROL_HTTP_COMMON_HTTP_HTTPPEERS_H
#define KVR_TESTS_CONTROL_HTTP_COMMON_HTTP_HTTPPEERS_H

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"

namespace httptest {

using rtmptest::ChildProcess;

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often `what` stands in `text`.
inline size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct HttpPeers {
    std::string dir;
    int plainPort = 0;   // "ok" answers and the redirect sources
    int tlsPort = 0;     // the same over TLS
    int notFoundPort = 0;
    int badPort = 0;      // 200 with a body that is not XML
    int noStatusPort = 0; // 200 with a document without a status element
    int secondPort = 0;   // on 127.0.0.2
    int slowPort = 0;     // python3, sleeps ?ms before answering
    ChildProcess nginx;
    ChildProcess slow;

    std::string caFile() const { return dir + "/ca.pem"; }
    std::string accessLog() const { return readFile(dir + "/access.log"); }
    std::string secondLog() const { return readFile(dir + "/second.log"); }

    bool start(std::string* error)
    {
        dir = rtmptest::makeTempDir("http-client");
        const std::string d = "cd '" + dir + "' && ";
        rtmptest::run(d + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                          "-subj /CN=KvrTestCA 2>/dev/null && "
                          "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
                          "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext && "
                          "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                          "-days 2 -extfile ext 2>/dev/null");
        // nginx's ports are picked free: one taken by another process before
        // nginx binds it makes nginx end saying so, and it starts again on
        // others.
        bool listening = false;
        for (int attempt = 0; attempt < 3 && !listening; ++attempt) {
            if (!startNginx(error))
                return false;
            listening =
                rtmptest::waitForPort(plainPort, 10, nginx.pid) && rtmptest::waitForPort(tlsPort, 10, nginx.pid);
            if (!listening && readFile(dir + "/error.log").find("Address already in use") == std::string::npos)
                break;
            if (!listening)
                nginx.stop();
        }
        if (!listening) {
            *error = "nginx did not listen: " + readFile(dir + "/error.log");
            return false;
        }
        // The slow server binds a port of its own choosing and names it.
        std::ofstream(dir + "/slow.py")
            << "import http.server, sys, time, urllib.parse\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "    def do_GET(self):\n"
               "        q = urllib.parse.urlparse(self.path).query\n"
               "        time.sleep(int(q or '0') / 1000.0)\n"
               "        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers()\n"
               "        self.wfile.write(b'ok')\n"
               "    def log_message(self, *a): pass\n"
               "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
               "with open(sys.argv[1] + '.tmp', 'w') as f: f.write(str(server.server_port))\n"
               "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
               "server.serve_forever()\n";
        const std::string portFile = dir + "/slow.port";
        if (!slow.start({"/usr/bin/python3", dir + "/slow.py", portFile})) {
            *error = "python3 server did not start";
            return false;
        }
        for (int waited = 0; waited < 1000 && slowPort == 0; ++waited) {
            slowPort = std::atoi(readFile(portFile).c_str());
            if (slowPort == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (slowPort == 0 || !rtmptest::waitForPort(slowPort, 20, slow.pid)) {
            *error = "python3 server did not listen";
            return false;
        }
        return true;
    }

    ~HttpPeers()
    {
        nginx.stop();
        slow.stop();
        rtmptest::removeDir(dir);
    }

private:
    // Writes nginx's configuration for ports picked free and starts it.
    bool startNginx(std::string* error)
    {
        const std::vector<int> picked = kvrtest::freeLoopbackPorts(6);
        plainPort = picked[0];
        tlsPort = picked[1];
        notFoundPort = picked[2];
        badPort = picked[3];
        noStatusPort = picked[4];
        secondPort = picked[5];
        const std::string p = std::to_string(plainPort), s2 = std::to_string(secondPort);
        const std::string okLocations =
            "location /api/xml { add_header Set-Cookie \"kvrsess=abc123; Path=/\"; default_type text/xml; "
            "return 200 '<r><status code=\"ok\"/></r>'; }\n"
            "location /away { return 302 http://127.0.0.2:" + s2 + "/target; }\n"
            "location /down { return 302 http://127.0.0.1:" + p + "/api/xml; }\n"
            "location /big { alias " + dir + "/big.bin; }\n";
        std::ofstream(dir + "/big.bin") << std::string((1u << 20) + 10, 'x');
        std::ofstream conf(dir + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir
             << "/error.log info;\npid " << dir << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
             << "log_format l '$request_uri|$http_authorization|$http_cookie';\n"
             << "access_log " << dir << "/access.log l;\n"
             << "client_body_temp_path " << dir << "/cb; proxy_temp_path " << dir << "/pt; fastcgi_temp_path "
             << dir << "/ft; uwsgi_temp_path " << dir << "/ut; scgi_temp_path " << dir << "/st;\n"
             << "server { listen 127.0.0.1:" << p << ";\n" << okLocations << "}\n"
             << "server { listen 127.0.0.1:" << tlsPort << " ssl; ssl_certificate " << dir
             << "/srv.pem; ssl_certificate_key " << dir << "/srv.key;\n" << okLocations << "}\n"
             << "server { listen 127.0.0.1:" << notFoundPort << "; location / { return 404; } }\n"
             << "server { listen 127.0.0.1:" << badPort << "; location / { return 200 'not <xml'; } }\n"
             << "server { listen 127.0.0.1:" << noStatusPort << "; location / { return 200 '<r><other/></r>'; } }\n"
             << "server { listen 127.0.0.2:" << s2 << "; access_log " << dir
             << "/second.log l; location / { return 200 'second'; } }\n}\n";
        conf.close();
        // A start again truncates the log: it tells of this start alone.
        std::ofstream(dir + "/error.log", std::ios::trunc).close();
        if (!nginx.start({rtmptest::kNginx, "-p", dir, "-c", dir + "/nginx.conf"})) {
            *error = "nginx did not start";
            return false;
        }
        return true;
    }
};

}  // namespace httptest

#endif
