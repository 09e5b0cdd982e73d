/*
 * Checks what configuration values turn into once they are resolved for a given host: matching
 * sections are folded into one record, tokens such as %h are expanded, and jump hosts are worked
 * out into a route. Text passes through configOf into a configuration, and resolve hands that to
 * resolvedHostConfig together with a default port and user. Results are compared with literals or
 * with what local() gets from the system. The last test creates sessions from a configuration and
 * looks into their internal state for the route, which must be there before connecting.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <tzssh/TzSSHConfig.h>
#include <tzssh/TzSSHHostConfig.h>
#include <tzssh/TzSSHSession.h>

#include "config/Route.h"
#include "session/SessionState.h"
#include "support/LogCapture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

using List = std::vector<std::string>;

// A text that does not parse is recorded as a failure and replaced by an empty configuration, so
// the caller can go on without a check of its own.
TzSSHConfig configOf(const std::string& text) {
    auto config = TzSSHConfig::initWithString(text);
    EXPECT_TRUE(config);
    return config.value_or(TzSSHConfig{});
}

// Port and user are defaults that apply where no matching section sets them. An expected user of
// "dflt" in the tables therefore means that no User line took effect.
TzSSHHostConfig resolve(const std::string& text, const std::string& host, std::int64_t port = 22,
                        std::optional<std::string> user = std::string("dflt")) {
    return TzSSHConfig::resolvedHostConfig(host, {configOf(text)}, port, user);
}

// The local values, found here independently of the library.
struct Local {
    std::string user, home, uid, host, shortHost;
};

Local local() {
    Local l;
    // The account running the tests needs an entry in the user database, as the result of getpwuid
    // is dereferenced directly.
    l.user = getpwuid(getuid())->pw_name;
    l.home = std::getenv("HOME");
    l.uid = std::to_string(getuid());
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back and the buffer starts out zeroed, so the name stays terminated even
    // when it is cut short.
    gethostname(name, sizeof name - 1);
    l.host = name;
    // Without a dot find gives npos, and substr then returns the whole name, so both forms are
    // equal.
    l.shortHost = l.host.substr(0, l.host.find('.'));
    return l;
}

}  // namespace

// The rows show an order of steps: HostName is expanded first, from the name given, and %h in the
// other keywords then means its result. With "HostName real" and "User u-%h-%n", the host web gets
// the user u-real-web. IdentityFile comes after both and can use %r and %p too. Duplicates are
// looked for after expansion, so %d/k and ~/k become a single entry.
TEST(ConfigResolution, TokensExpandAsSshExpandsThem) {
    const Local me = local();
    struct Case {
        const char* name;
        std::string text;
        std::string host;
        std::optional<std::string> hostname, user;
        List identityFiles;
    } cases[] = {
        {"HostName %h is the name given", "Host *\n HostName %h.example.org", "web", "web.example.org", "dflt", {}},
        {"HostName %n, %p, %%", "Host *\n HostName %n-%p-100%%", "web", "web-22-100%", "dflt", {}},
        {"HostName with local tokens", "Host *\n HostName %u.%L.%i", "web", me.user + "." + me.shortHost + "." + me.uid,
         "dflt", {}},
        {"User %h is the host name", "Host *\n HostName real\n User u-%h-%n", "web", "real", "u-real-web", {}},
        {"User %u", "Host *\n User %u", "web", "web", me.user, {}},
        {"IdentityFile takes every token",
         "Host *\n HostName real\n User bob\n Port 2200\n HostKeyAlias ka\n"
         " IdentityFile %d/.ssh/id_%h_%r_%p_%n_%l_%L_%i_%u_%k_%%",
         "web", "real", "bob",
         {me.home + "/.ssh/id_real_bob_2200_web_" + me.host + "_" + me.shortHost + "_" + me.uid + "_" + me.user +
          "_ka_%"}},
        {"%k without HostKeyAlias is the name given", "Host *\n IdentityFile /k-%k", "web", "web", "dflt", {"/k-web"}},
        {"a tilde comes before tokens", "Host *\n IdentityFile ~/%h", "web", "web", "dflt", {me.home + "/web"}},
        {"entries equal after expansion are kept once",
         "Host *\n IdentityFile %d/k\n IdentityFile ~/k\n IdentityFile /x", "web", "web", "dflt", {me.home + "/k", "/x"}},
        {"defaults are taken as they are", "Host other\n User u", "we%hb", "we%hb", "dflt", {}},
    };
    // One capture spans the whole table, because none of its tokens may cause a message.
    LogCapture logs;
    for (const auto& c : cases) {
        auto r = resolve(c.text, c.host);
        EXPECT_EQ(r.hostname(), c.hostname) << c.name;
        EXPECT_EQ(r.user(), c.user) << c.name;
        EXPECT_EQ(r.identityFiles(), c.identityFiles) << c.name;
    }
    EXPECT_TRUE(logs.messages().empty()) << logs.dump();
    // The same string behaves differently by origin. Written in a matching section, a%hb expands
    // to a + web + b; passed in as the default while no section matches, it stays a%hb.
    auto user = resolve("Host *\n User a%hb", "web", 22, std::string("a%hb"));
    EXPECT_EQ(user.user(), "awebb");
    EXPECT_EQ(resolve("Host other\n User x", "web", 22, std::string("a%hb")).user(), "a%hb");
}

// A value with a token its keyword does not take is logged and ignored.
TEST(ConfigResolution, UnknownTokensAreLoggedAndTheValueIgnored) {
    // For the list keywords only the bad entry is lost: /k%q goes and /ok stays. The last row
    // shows that a chain is checked again after expansion: the user "a," turns %r@j into "a,@j",
    // whose second hop has an empty user. Its message quotes the expanded text, while the token
    // messages quote the value as written.
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> hostname, user;
        List identityFiles;
        std::optional<std::string> proxyJump;
        std::optional<List> knownHosts;
        std::string log;
    } cases[] = {
        {"HostName %r: the user is not known yet", "Host *\n HostName %r.example", "web", "dflt", {}, std::nullopt,
         std::nullopt, "Unknown token %r in HostName \"%r.example\", the value is ignored"},
        {"HostName %k", "Host *\n HostName x%k", "web", "dflt", {}, std::nullopt, std::nullopt,
         "Unknown token %k in HostName \"x%k\", the value is ignored"},
        {"User %r", "Host *\n User %r", "web", "dflt", {}, std::nullopt, std::nullopt,
         "Unknown token %r in User \"%r\", the value is ignored"},
        {"an unknown letter", "Host *\n IdentityFile /k%q\n IdentityFile /ok", "web", "dflt", {"/ok"}, std::nullopt,
         std::nullopt, "Unknown token %q in IdentityFile \"/k%q\", the value is ignored"},
        {"a lone % at the end", "Host *\n IdentityFile /k%", "web", "dflt", {}, std::nullopt, std::nullopt,
         "Unknown token % in IdentityFile \"/k%\", the value is ignored"},
        {"ProxyJump %k", "Host *\n ProxyJump j%k", "web", "dflt", {}, std::nullopt, std::nullopt,
         "Unknown token %k in ProxyJump \"j%k\", the value is ignored"},
        {"UserKnownHostsFile entry", "Host *\n UserKnownHostsFile /a%C /b", "web", "dflt", {}, std::nullopt, List{"/b"},
         "Unknown token %C in UserKnownHostsFile \"/a%C\", the value is ignored"},
        {"ProxyJump that expands to no chain", "Host *\n User a,\n ProxyJump %r@j", "web", "a,", {}, std::nullopt,
         std::nullopt, "ProxyJump \"a,@j\" names no usable jump host, the value is ignored"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row, so a message from an earlier row cannot satisfy a later
        // one.
        LogCapture logs;
        auto r = resolve(c.text, "web");
        EXPECT_EQ(r.hostname(), c.hostname) << c.name;
        EXPECT_EQ(r.user(), c.user) << c.name;
        EXPECT_EQ(r.identityFiles(), c.identityFiles) << c.name;
        EXPECT_EQ(r.proxyJump(), c.proxyJump) << c.name;
        EXPECT_EQ(r.userKnownHostsFiles(), c.knownHosts) << c.name;
        EXPECT_TRUE(logs.contains(c.log)) << c.name << "\n" << logs.dump();
    }
}

TEST(ConfigResolution, ConnectionSettingsFoldAndExpand) {
    const Local me = local();
    // The first value found wins, by section and then by configuration. accept-new from "Host web"
    // beats the no under "Host *", and the timeout of 7 here beats the 9 in the second
    // configuration.
    const auto first = configOf(
        "Host web\n HostName real\n ProxyJump %r@bastion-%n:2200,j2\n UserKnownHostsFile ~/kh-%h %d/kh2\n"
        " StrictHostKeyChecking accept-new\n"
        "Host *\n IdentitiesOnly yes\n ConnectTimeout 7\n ServerAliveInterval 15\n StrictHostKeyChecking no\n"
        " UserKnownHostsFile /ignored\n");
    // Fills in only what the first configuration left open, which is the count and the alias.
    const auto second = configOf("Host *\n ServerAliveCountMax 5\n HostKeyAlias alias\n ConnectTimeout 9\n");
    auto r = TzSSHConfig::resolvedHostConfig("web", {first, second}, 22, std::string("bob"));
    EXPECT_EQ(r.proxyJump(), "bob@bastion-web:2200,j2");
    // The list is taken whole from the first section that has one; /ignored is not added to it.
    EXPECT_EQ(r.userKnownHostsFiles(), (List{me.home + "/kh-real", me.home + "/kh2"}));
    EXPECT_EQ(r.strictHostKeyChecking(), StrictHostKeyCheckingAcceptNew);
    EXPECT_EQ(r.identitiesOnly(), true);
    EXPECT_EQ(r.connectTimeout(), 7);
    EXPECT_EQ(r.serverAliveInterval(), 15);
    EXPECT_EQ(r.serverAliveCountMax(), 5);
    EXPECT_EQ(r.hostKeyAlias(), "alias");

    // hostConfigForHost keeps the text as written.
    EXPECT_EQ(first.hostConfigForHost("web")->proxyJump(), "%r@bastion-%n:2200,j2");
}

TEST(ConfigResolution, ProxyJumpHops) {
    using Hops = std::vector<ProxyJumpHop>;
    struct Case {
        std::string chain;
        // nullopt means the text is no chain, whereas an empty list is the valid answer for
        // "none".
        std::optional<Hops> hops;
    } cases[] = {
        {"j1", Hops{{std::nullopt, "j1", std::nullopt}}},
        {"me@j1:2200,j2", Hops{{"me", "j1", 2200}, {std::nullopt, "j2", std::nullopt}}},
        {"a@b@c:22", Hops{{"a@b", "c", 22}}},
        {"[::1]:2222", Hops{{std::nullopt, "::1", 2222}}},
        {"u@[::1]", Hops{{"u", "::1", std::nullopt}}},
        {"j:", Hops{{std::nullopt, "j", std::nullopt}}},
        {"j:+22", Hops{{std::nullopt, "j", 22}}},
        {"j:65535", Hops{{std::nullopt, "j", 65535}}},
        {"ssh://me@j1:2200", Hops{{"me", "j1", 2200}}},
        {"ssh://m%41e+x;opt=1@j1/", Hops{{"mAe x", "j1", std::nullopt}}},
        {"ssh://a@b@c", Hops{{"a", "b@c", std::nullopt}}},
        {"ssh://[::1]:22/,j2", Hops{{std::nullopt, "::1", 22}, {std::nullopt, "j2", std::nullopt}}},
        {"none", Hops{}},
        {"NONE", Hops{}},
        {"", std::nullopt},
        {"a,,b", std::nullopt},
        {"a,", std::nullopt},
        {",a", std::nullopt},
        {"@a", std::nullopt},
        {"u@", std::nullopt},
        {"a:0", std::nullopt},
        {"a:65536", std::nullopt},
        {"a:22x", std::nullopt},
        {"a:ssh", std::nullopt},
        {"a:1:2", std::nullopt},
        {"a/b", std::nullopt},
        {"::1", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[]", std::nullopt},
        {"ssh://j1/path", std::nullopt},
        {"ssh://%zz@j1", std::nullopt},
        {"ssh://;x@j1", std::nullopt},
        {"none,a", Hops{{std::nullopt, "none", std::nullopt}, {std::nullopt, "a", std::nullopt}}},
    };
    for (const auto& c : cases) EXPECT_EQ(TzSSHConfig::proxyJumpHops(c.chain), c.hops) << c.chain;
}

// Where the configured session goes: the jump hosts resolved through the same configurations,
// the first hop's own chain followed, later hops reached through the one before.
TEST(ConfigResolution, ConfiguredSessionRoute) {
    const auto config = configOf(
        "Host target\n HostName 10.0.0.9\n ProxyJump j1,ops@j2:2202\n ServerAliveInterval 20\n ServerAliveCountMax 4\n"
        " ConnectTimeout 3\n"
        "Host j1\n HostName 10.0.0.1\n User ju\n Port 2201\n ProxyJump j0\n"
        "Host j0\n HostName 10.0.0.0\n IdentityFile /k0\n"
        "Host j2\n User ignored\n Port 1\n ProxyJump never-taken\n"
        "Host direct\n ProxyJump none\n"
        "Host loop-a\n ProxyJump loop-b\nHost loop-b\n ProxyJump loop-a\n"
        "Host self\n ProxyJump self\n");
    // Port 2222 and user "me" are defaults for the target. The hops take over the user but not the
    // port: j0 sets neither and ends up with me and 22.
    auto session = TzSSHSession::create("target", {config}, 2222, std::string("me"));
    EXPECT_EQ(session->host(), "10.0.0.9");
    EXPECT_EQ(session->port(), 2222);
    EXPECT_EQ(session->keepaliveInterval(), 20);
    EXPECT_EQ(session->keepaliveCountMax(), 4);
    auto route = detail_state(*session).jumpRoute;
    ASSERT_TRUE(route);
    // A route can exist and still be unusable; a refusal text that is not empty marks that case.
    ASSERT_TRUE(route->refusal.empty());
    // Reduced to the fields under test, with a defaulted comparison so that whole routes can be
    // compared in one step.
    struct Hop {
        std::optional<std::string> hostname, user;
        long port;
        std::optional<std::string> proxyJump;
        bool operator==(const Hop&) const = default;
    };
    std::vector<Hop> hops;
    for (const auto& hop : route->hops) hops.push_back({hop.hostname(), hop.user(), *hop.port(), hop.proxyJump()});
    // The route runs in connection order. j0 comes first because the first hop, j1, has a
    // ProxyJump of its own. j2 is reached through j1, so its own "never-taken" is replaced by
    // none, and the ops and 2202 written in the chain beat the User and Port of its section.
    EXPECT_EQ(hops, (std::vector<Hop>{{"10.0.0.0", "me", 22, std::nullopt},
                                       {"10.0.0.1", "ju", 2201, "j0"},
                                       {"j2", "ops", 2202, "none"}}));
    EXPECT_EQ(route->hops[0].identityFiles(), (List{"/k0"}));
    EXPECT_EQ(detail_state(*session).configuredConnectTimeout, 3.0);

    // "ProxyJump none" and a host without any matching section both leave the route unset, rather
    // than set but empty.
    EXPECT_FALSE(detail_state(*TzSSHSession::create("direct", {config}, 22, std::nullopt)).jumpRoute);
    EXPECT_FALSE(detail_state(*TzSSHSession::create("other", {config}, 22, std::nullopt)).jumpRoute);

    // One chain loops through a second host and the other names itself. Creating the session still
    // succeeds: the depth limit ends the walk, and the refusal is stored and logged for connect to
    // act on.
    for (const char* host : {"loop-a", "self"}) {
        LogCapture logs;
        auto looping = TzSSHSession::create(host, {config}, 22, std::nullopt);
        ASSERT_TRUE(detail_state(*looping).jumpRoute) << host;
        EXPECT_FALSE(detail_state(*looping).jumpRoute->refusal.empty()) << host;
        EXPECT_TRUE(logs.contains(std::string("The ProxyJump chain of ") + host +
                                  " goes through more than 16 levels of jump hosts; it cannot be connected"))
            << logs.dump();
        // Refused before any network activity.
        EXPECT_FALSE(looping->connect());
        // A refused route must not leave any jump session behind.
        EXPECT_TRUE(looping->jumpSessions().empty());
    }
}
