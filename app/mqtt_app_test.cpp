// MQTT end to end: a real mosquitto on 127.0.0.1 started by the test, `velmora --headless` as a
// child, and mosquitto_pub/mosquitto_sub as Home Assistant's side. The discovery payload retained
// and complete, a notice and a card published on the topics reaching the board (and refusals on
// the result topic), mode and state, availability with the last will of a killed companion, the
// reconnect after the broker restarts, and a refused login's sentence in `velmora status`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <map>
#include <set>

#include "app/testing/app_testing.h"
#include "kit/link/testing/link_testing.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using json::Json;

// subscribe() spells this prefix out again in its topic filter, so the two must change together.
constexpr const char* kPrefix = "velmora/test";

struct Heard {
    // The broker sets this flag on a stored message it hands to a new subscriber; a message passed
    // on live to an existing subscription normally arrives without it.
    bool retained = false;
    std::string topic;
    std::string payload;
};

// mosquitto_sub -F "%r|%t|%p": the retain flag, the topic, the payload.
std::optional<Heard> heard(const std::string& line) {
    // Only the first two bars split the line, so a payload may contain bars itself:
    // "0|velmora/test/state|a|b" gives the payload "a|b". Without a first bar, first + 1 wraps
    // round to 0 and the second search finds nothing either, so the check can wait until after
    // both. Lines without two bars, such as error messages, are no message.
    const auto first = line.find('|');
    const auto second = line.find('|', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return std::nullopt;
    return Heard{line.substr(0, first) == "1", line.substr(first + 1, second - first - 1),
                 line.substr(second + 1)};
}

// The full name of a topic: topic("state") is "velmora/test/state".
std::string topic(const std::string& tail) {
    return std::string(kPrefix) + "/" + tail;
}

// Runs the three sides of a test around one port: startBroker() the broker, startWithBroker() the
// companion with settings that name it, subscribe() and publish() the home automation side. next()
// then walks through what a subscriber printed. The broker has to be up before the others are
// started, except where a test is about its absence.
class MqttAppTest : public apptest::CompanionFixture {
  protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        // The second look is for systems where /usr/sbin is not in an ordinary user's PATH. A skip
        // in SetUp() keeps the test body from running.
        if (QStandardPaths::findExecutable(QStringLiteral("mosquitto")).isEmpty() &&
            !QFile::exists(QStringLiteral("/usr/sbin/mosquitto")))
            GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps.sh installs it)";
        // Chosen once per test and kept, so that a broker started again is found at the address
        // the companion already has.
        brokerPort = apptest::freePort();
    }

    // Falls back to the path that SetUp() has checked, so the result names an existing program.
    QString brokerProgram() const {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
        return found.isEmpty() ? QStringLiteral("/usr/sbin/mosquitto") : found;
    }

    // A broker on 127.0.0.1:brokerPort, answering once it takes connections; `extra` is added to
    // its configuration file.
    // Run as root, mosquitto would drop to its own user, who cannot read the test's folder.
    [[nodiscard]] bool startBroker(const QByteArray& extra = "allow_anonymous true\n") {
        // Truncated, so that a second start in the same test writes the file afresh. `extra`
        // replaces the default instead of adding to it: a caller that passes its own text has to
        // say itself whether anonymous clients are let in.
        QFile conf(dir.filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // Without persistence a restarted broker has lost its retained messages, which the restart
        // test relies on.
        conf.write("listener " + QByteArray::number(brokerPort) + " 127.0.0.1\n" +
                   "persistence false\n" + (::geteuid() == 0 ? "user root\n" : "") + extra);
        conf.close();
        broker = std::make_unique<apptest::Child>(
            brokerProgram(), QStringList{QStringLiteral("-c"), conf.fileName()}, env);
        // Tries a plain TCP connection, with a new socket and up to 200 ms each time, for 15
        // seconds at most. Clients started before the port is open could miss the broker. False
        // lets the caller skip the test.
        const bool up = velmora::testing::waitUntil(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QStringLiteral("127.0.0.1"), brokerPort);
                return probe.waitForConnected(200);
            },
            15000);
        return up;
    }

    // kill() ends the broker without a goodbye to its clients, as a crash would. Waiting for the
    // exit frees the port, which the next startBroker() uses again.
    void stopBroker() {
        broker->process().kill();
        broker->waitForExit();
        broker.reset();
    }

    // Home Assistant's side: everything under the prefix and the discovery prefix.
    std::unique_ptr<apptest::Child> subscribe(const QStringList& login = {}) {
        // The -F format is the one heard() takes apart; the two must stay in step. `login` goes at
        // the end, for further options.
        QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("-p"), QString::number(brokerPort),
                         QStringLiteral("-q"), QStringLiteral("1"),
                         QStringLiteral("-t"), QStringLiteral("velmora/test/#"),
                         QStringLiteral("-t"), QStringLiteral("homeassistant/#"),
                         QStringLiteral("-F"), QStringLiteral("%r|%t|%p")};
        return std::make_unique<apptest::Child>(QStringLiteral("mosquitto_sub"), args + login, env);
    }

    // Publishes below the prefix and waits for mosquitto_pub to end. At QoS 1 that means the
    // broker has the message, not that the companion has handled it, so the tests wait for the
    // result or state topic before they look at the board.
    void publish(const std::string& tail, const QByteArray& payload, bool retain = false) {
        QStringList args{
            QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
            QStringLiteral("-p"), QString::number(brokerPort),
            QStringLiteral("-q"), QStringLiteral("1"),
            QStringLiteral("-t"), QString::fromStdString(std::string(kPrefix) + "/" + tail)};
        // -n sends a message of zero length. Together with -r it also makes the broker drop the
        // message it had retained on that topic.
        if (payload.isEmpty())
            args << QStringLiteral("-n");
        else {
            // From a file: the bytes exactly as given, whatever they are.
            QFile file(dir.filePath(QStringLiteral("payload")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(payload);
            file.close();
            args << QStringLiteral("-f") << file.fileName();
        }
        if (retain)
            args << QStringLiteral("-r");
        apptest::Child pub(QStringLiteral("mosquitto_pub"), args, env);
        // The payload file is shared by successive calls, so the program must be done with it
        // before the next call overwrites it.
        ASSERT_TRUE(pub.waitForExit());
        ASSERT_EQ(pub.process().exitCode(), 0);
    }

    // Writes the settings before the companion starts and reads them. `more` lands in the [mqtt]
    // section, so it has to be whole "key=value" lines, each with its line break. A second call in
    // the same test replaces the file, and options given to the first are gone unless repeated.
    std::unique_ptr<apptest::Child> startWithBroker(const QByteArray& more = {},
                                                    const QByteArray& scheme = "mqtt",
                                                    const QByteArray& host = "127.0.0.1") {
        QDir().mkpath(dir.filePath(QStringLiteral("config/velmora")));
        QFile conf(dir.filePath(QStringLiteral("config/velmora/velmora.conf")));
        EXPECT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.write("[mqtt]\nbroker=" + scheme + "://" + host + ":" +
                   QByteArray::number(brokerPort) + "\nprefix=" + kPrefix + "\n" + more);
        conf.close();
        return startCompanion();
    }

    // The next message on `topic` (any topic when empty; optionally also matching `payload`), as
    // the subscriber heard it.
    std::optional<Heard> next(apptest::Child& sub, const std::string& topic,
                              const std::function<bool(const Heard&)>& also = {}) {
        // The map gives 0 for a subscriber it does not hold yet. Moving the cursor behind the
        // match also uses up the lines passed over on the way, so calls must ask for messages in
        // the order they arrive. When nothing matches in time, the cursor stays where it was.
        std::size_t& cursor = m_cursors[&sub];
        const auto index = sub.waitForLine(cursor, [&](const std::string& line) {
            auto h = heard(line);
            return h && (topic.empty() || h->topic == topic) && (!also || also(*h));
        });
        if (!index)
            return std::nullopt;
        cursor = *index + 1;
        return heard(sub.lines()[*index]);
    }

    // The board as the command line sees it, over the control connection and not through the
    // broker: an independent check of what a message has done. Output that does not parse gives a
    // null value.
    Json board() {
        auto [code, out] = command({QStringLiteral("board"), QStringLiteral("--json")});
        EXPECT_EQ(code, 0) << out;
        auto parsed = json::parse(out);
        return parsed ? *parsed : Json();
    }

    // Set in SetUp(); the broker, the companion's settings and the mosquitto clients take the port
    // from here.
    quint16 brokerPort = 0;
    std::unique_ptr<apptest::Child> broker;

  private:
    std::map<const apptest::Child*, std::size_t> m_cursors;  // what next() has read of each
};

// One long conversation with a single companion. The steps share the board and the subscriber's
// cursor: the notice posted first is counted again after the refusals and is the one dismissed at
// the end.
TEST_F(MqttAppTest, AnnouncesItselfAndTakesNoticesCardsAndTheModeFromTheBroker) {
    if (!startBroker())
        GTEST_SKIP() << "mosquitto did not start on 127.0.0.1";
    // Started ahead of the companion, to hear its messages from the first one on.
    auto sub = subscribe();
    auto companion = startWithBroker();

    // The device's discovery payload, retained, with what Home Assistant requires of each part.
    auto config = next(*sub, "", [](const Heard& h) {
        // The middle of the topic is an id that differs from one companion to another, so only its
        // two ends are compared and the topic argument is left empty.
        return h.topic.starts_with("homeassistant/device/velmora_") && h.topic.ends_with("/config");
    });
    ASSERT_TRUE(config) << "no discovery payload";
    auto payload = json::parse(config->payload);
    ASSERT_TRUE(payload && payload->is_object()) << config->payload;
    const Json& device = (*payload)["device"];
    EXPECT_FALSE(device["identifiers"].empty());
    EXPECT_EQ(device["manufacturer"], "Velmora");
    EXPECT_TRUE(device.contains("name") && device.contains("model") &&
                device.contains("sw_version"));
    EXPECT_TRUE((*payload)["origin"].contains("name"));
    EXPECT_EQ((*payload)["availability"][0]["topic"], topic("availability"));
    std::set<std::string> platforms;
    std::set<std::string> ids;
    for (const auto& [key, component] : (*payload)["components"].items()) {
        // Both must be there before they are read as strings below, hence ASSERT instead of
        // EXPECT.
        ASSERT_TRUE(component.contains("platform")) << key;
        ASSERT_TRUE(component.contains("unique_id")) << key;
        platforms.insert(component["platform"].get<std::string>());
        ids.insert(component["unique_id"].get<std::string>());
        const std::string platform = component["platform"];
        // A platform that acts needs a topic to send to, and one that shows a value needs a topic
        // to read from. select does both, so it is in both conditions. The components that show
        // something share the one state topic.
        if (platform == "notify" || platform == "select" || platform == "button") {
            EXPECT_TRUE(component.contains("command_topic")) << key;
        }
        if (platform == "sensor" || platform == "binary_sensor" || platform == "select") {
            EXPECT_EQ(component["state_topic"], topic("state")) << key;
        }
    }
    // Compared as a whole set: a missing platform fails, and so does an additional one.
    EXPECT_EQ(platforms,
              (std::set<std::string>{"binary_sensor", "button", "notify", "select", "sensor"}));
    // A repeated id is stored once in the set, which then has fewer entries than there are
    // components.
    EXPECT_EQ(ids.size(), (*payload)["components"].size()) << "unique ids repeat";
    // As next() does not go back, this also checks the order: the discovery payload, then
    // "online", then the state.
    ASSERT_TRUE(
        next(*sub, topic("availability"), [](const Heard& h) { return h.payload == "online"; }));
    auto state = next(*sub, topic("state"));
    ASSERT_TRUE(state);
    EXPECT_EQ(json::parse(state->payload).value_or(Json())["mode"], "clock") << state->payload;

    // A plain-text notice, as Home Assistant's notify entity sends it.
    publish("notify", "Washer is done");
    // The answer on the result topic shows that the notice has been handled; asking for the board
    // right after publish() could be too early.
    auto result = next(*sub, topic("result"));
    ASSERT_TRUE(result);
    EXPECT_NE(result->payload.find("\"name\""), std::string::npos) << result->payload;
    Json posted = board();
    ASSERT_EQ(posted["notices"].size(), 1u) << posted.dump();
    EXPECT_EQ(posted["notices"][0]["text"], "Washer is done");
    EXPECT_EQ(posted["notices"][0]["source"], "mqtt");
    EXPECT_TRUE(next(*sub, topic("state"), [](const Heard& h) {
        return h.payload.find("\"notice\":\"Washer is done\"") != std::string::npos;
    }));

    // Refusals: the reader's object on the result topic, nothing posted.
    struct Bad {
        QByteArray payload;
        // The "field" expected in the answer, which tells the sender what was wrong.
        std::string field;
    };
    // A known field with a bad value is named itself. JSON that breaks off, bytes that are not
    // UTF-8 and 70 * 1024 = 71,680 letters are refused as a whole, under "payload".
    for (const Bad& bad :
         {Bad{R"({"text":"x","priority":"loud"})", "priority"}, Bad{R"({"text":"x")", "payload"},
          Bad{"\xff\xfe", "payload"}, Bad{QByteArray(70 * 1024, 'a'), "payload"}}) {
        publish("notify", bad.payload);
        // Takes exactly one answer per message, so the answers stay in step with the rows.
        auto refused = next(*sub, topic("result"));
        ASSERT_TRUE(refused);
        auto body = json::parse(refused->payload);
        ASSERT_TRUE(body) << refused->payload;
        // Puts the row into the failure text, cut to 40 bytes because the longest payload would
        // fill the output.
        SCOPED_TRACE(bad.payload.left(40).toStdString());
        EXPECT_TRUE((*body)["error"].is_string()) << refused->payload;
        EXPECT_EQ((*body)["field"], bad.field) << refused->payload;
    }
    // Still the one notice from before: none of the four refused messages got onto the board.
    EXPECT_EQ(board()["notices"].size(), 1u);

    // A retained card, then its removal with an empty retained payload.
    publish("cards/outdoor", R"({"text":"21 °C","icon":"thermometer"})", true);
    ASSERT_TRUE(next(*sub, topic("result"), [](const Heard& h) {
        return h.payload.find("outdoor") != std::string::npos;
    }));
    Json withCard = board();
    ASSERT_EQ(withCard["cards"].size(), 1u) << withCard.dump();
    EXPECT_EQ(withCard["cards"][0]["text"], "21 °C");
    EXPECT_EQ(withCard["cards"][0]["source"], "mqtt");
    // The same topic with an empty payload takes the card off the board, and being retained it
    // also clears the broker's copy, which would otherwise be delivered again at the next
    // connection.
    publish("cards/outdoor", "", true);
    // The answer to the first card is already used up, so this match has to be the one for the
    // removal.
    ASSERT_TRUE(next(*sub, topic("result"), [](const Heard& h) {
        return h.payload.find("outdoor") != std::string::npos;
    }));
    EXPECT_TRUE(board()["cards"].empty());

    // The mode, and the state following it; a bad mode refused.
    publish("mode/set", "tasks");
    EXPECT_TRUE(next(*sub, topic("state"), [](const Heard& h) {
        return h.payload.find("\"mode\":\"tasks\"") != std::string::npos;
    }));
    publish("mode/set", "disco");
    // A refused mode is answered on the same result topic as a refused notice, in the same form.
    auto badMode = next(*sub, topic("result"));
    ASSERT_TRUE(badMode);
    EXPECT_NE(badMode->payload.find("\"field\":\"mode\""), std::string::npos) << badMode->payload;

    // The current task and the tasks left follow the deck; the button completes the task.
    ASSERT_TRUE(apptest::callTool(mcpPort, "add_task", Json{{"title", "Write report"}}));
    // The task is added through the MCP endpoint, not the broker, so this shows that changes from
    // elsewhere are published too. Title and count have to be in the same message.
    EXPECT_TRUE(next(*sub, topic("state"), [](const Heard& h) {
        return h.payload.find("\"task\":\"Write report\"") != std::string::npos &&
               h.payload.find("\"tasksLeft\":1") != std::string::npos;
    }));
    publish("task/complete", "PRESS");
    EXPECT_TRUE(next(*sub, topic("state"), [](const Heard& h) {
        return h.payload.find("\"tasksLeft\":0") != std::string::npos;
    }));

    // The dismiss button: the notice showing goes.
    publish("notify/dismiss", "");
    // Dismissing gets an answer as well, and waiting for it makes the look at the board below
    // meaningful.
    ASSERT_TRUE(next(*sub, topic("result")));
    EXPECT_TRUE(board()["notices"].empty());

    auto [code, status] = command({QStringLiteral("status")});
    EXPECT_EQ(code, 0);
    // The line break in front pins the text to the start of a line; the port is left out because
    // it changes from run to run.
    EXPECT_NE(status.find("\nMQTT: connected to mqtt://127.0.0.1:"), std::string::npos) << status;
}

TEST_F(MqttAppTest, ComesBackAfterTheBrokerRestartsAndLeavesItsLastWillWhenKilled) {
    if (!startBroker())
        GTEST_SKIP() << "mosquitto did not start on 127.0.0.1";
    auto companion = startWithBroker();
    {
        // This subscriber just shows that the companion was connected; it is gone before the
        // broker is killed.
        auto sub = subscribe();
        ASSERT_TRUE(next(*sub, topic("availability"),
                         [](const Heard& h) { return h.payload == "online"; }));
    }
    stopBroker();
    std::string status;
    // Losing the broker takes a moment to be noticed, so the status is asked again and again for
    // up to 30 seconds. `status` lives outside the lambda so that a failure prints the last
    // answer.
    EXPECT_TRUE(velmora::testing::waitUntil(
        [&] {
            status = command({QStringLiteral("status")}).second;
            return status.find("\nMQTT: not connected to") != std::string::npos;
        },
        30000))
        << status;

    // A new broker knows nothing: the companion connects again and says everything again
    // (retained messages come in any order).
    ASSERT_TRUE(startBroker());
    auto sub = subscribe();
    // Looks through the whole output from the start instead of using next(), whose cursor would
    // use up a message that came earlier than the one asked for.
    const auto seen = [&](const std::function<bool(const Heard&)>& match) {
        return sub->waitUntil([&] {
            for (const auto& line : sub->lines())
                if (auto h = heard(line); h && match(*h))
                    return true;
            return false;
        });
    };
    // The new broker began empty, so whatever is heard here was published by the companion after
    // it came back.
    EXPECT_TRUE(seen(
        [](const Heard& h) { return h.topic == topic("availability") && h.payload == "online"; }));
    EXPECT_TRUE(seen([](const Heard& h) { return h.topic == topic("state"); }));
    EXPECT_TRUE(seen([](const Heard& h) { return h.topic.starts_with("homeassistant/device/"); }));

    // kill() leaves the companion no time to say anything. The "offline" comes from the broker,
    // which publishes the last will when the connection breaks.
    companion->process().kill();
    EXPECT_TRUE(
        next(*sub, topic("availability"), [](const Heard& h) { return h.payload == "offline"; }));
}

TEST_F(MqttAppTest, ARefusedLoginIsSaidInTheStatus) {
    const QString passwords = dir.filePath(QStringLiteral("passwords"));
    // -c makes a new password file and -b takes the password from the arguments, so nothing is
    // asked at a prompt.
    apptest::Child make(QStringLiteral("mosquitto_passwd"),
                        {QStringLiteral("-c"), QStringLiteral("-b"), passwords,
                         QStringLiteral("ana"), QStringLiteral("secret")},
                        env);
    ASSERT_TRUE(make.waitForExit());
    if (make.process().exitCode() != 0)
        GTEST_SKIP() << "mosquitto_passwd could not make a password file";
    // This text takes the place of the default, so anonymous clients are turned away here.
    if (!startBroker("allow_anonymous false\npassword_file " + passwords.toUtf8() + "\n"))
        GTEST_SKIP() << "mosquitto did not start on 127.0.0.1 with a password file";
    // The name is known to the broker, but no password is given with it, and so the login is
    // refused.
    auto companion = startWithBroker("user=ana\n");
    std::string status;
    EXPECT_TRUE(velmora::testing::waitUntil(
        [&] {
            status = command({QStringLiteral("status")}).second;
            return status.find("refused the login") != std::string::npos;
        },
        30000))
        << status;
    EXPECT_NE(status.find("MQTT: not connected to mqtt://127.0.0.1:"), std::string::npos) << status;
}

TEST_F(MqttAppTest, ANoticeOnTheNotifyTopicReachesAConnectedDisplay) {
    if (!startBroker())
        GTEST_SKIP() << "mosquitto did not start on 127.0.0.1";
    auto sub = subscribe();
    auto companion = startWithBroker();
    // The companion has reached the broker once it says anything about its availability; a notice
    // sent earlier could find nobody subscribed.
    ASSERT_TRUE(next(*sub, topic("availability")));
    auto device = startDevice(QStringLiteral("one"));
    admit(QStringLiteral("one"));
    ASSERT_TRUE(device->waitForNewLine(
        [](const std::string& l) { return apptest::snapshotRevision(l).has_value(); }));
    // The display that was just admitted is counted in the published state.
    EXPECT_TRUE(next(*sub, topic("state"), [](const Heard& h) {
        return h.payload.find("\"displays\":1") != std::string::npos;
    }));

    // The whole way in one step: from the broker to the companion's board and on to the display,
    // here with the JSON form of a notice instead of plain text.
    publish("notify", R"({"name":"door","text":"Front door open","icon":"door"})");
    EXPECT_TRUE(device->waitForNewLine([](const std::string& l) {
        return l.find("\"board\"") != std::string::npos &&
               l.find("Front door open") != std::string::npos;
    }));
}

// A test CA and a broker certificate for 127.0.0.1, made with openssl in the test's folder.
bool makeCertificates(const QString& folder, const QProcessEnvironment& env) {
    QFile ext(folder + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=IP:127.0.0.1\n");
    ext.close();
    // True only if openssl ran to its end with status 0.
    const auto run = [&](const QStringList& args) {
        apptest::Child openssl(QStringLiteral("openssl"), args, env);
        return openssl.waitForExit() && openssl.process().exitCode() == 0;
    };
    const QString f = folder + QLatin1Char('/');
    // Shared by both key steps: a new P-256 key, left without a passphrase (-nodes) so that the
    // programs can read it with nobody there to type one.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                         QStringLiteral("-nodes")};
    // Three steps, each using files of the ones before: a self-signed CA, a key with a signing
    // request for the broker, and the certificate signed by that CA. The && stops at the first
    // failure. The extension file is passed when signing, because the request does not carry the
    // address entry.
    return run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
               QStringList{QStringLiteral("-keyout"), f + QStringLiteral("ca.key"),
                           QStringLiteral("-out"), f + QStringLiteral("ca.pem"),
                           QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                           QStringLiteral("/CN=Velmora test CA")}) &&
           run(QStringList{QStringLiteral("req")} + ec +
               QStringList{QStringLiteral("-keyout"), f + QStringLiteral("server.key"),
                           QStringLiteral("-out"), f + QStringLiteral("server.csr"),
                           QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}) &&
           run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                f + QStringLiteral("server.csr"), QStringLiteral("-CA"),
                f + QStringLiteral("ca.pem"), QStringLiteral("-CAkey"),
                f + QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                QStringLiteral("-out"), f + QStringLiteral("server.pem"), QStringLiteral("-days"),
                QStringLiteral("2"), QStringLiteral("-extfile"), f + QStringLiteral("server.ext")});
}

TEST_F(MqttAppTest, ConnectsOverTlsWithItsCaFileAndSaysWhyWhenTheNameDoesNotMatch) {
    const QString folder = dir.path();
    if (!makeCertificates(folder, env))
        GTEST_SKIP() << "openssl could not make the test certificates";
    const QByteArray f = folder.toUtf8() + '/';
    if (!startBroker("allow_anonymous true\ncafile " + f + "ca.pem\ncertfile " + f +
                     "server.pem\nkeyfile " + f + "server.key\n"))
        GTEST_SKIP() << "mosquitto did not start on 127.0.0.1 with TLS";
    // The CA was made a moment ago and no system store knows it, so the companion has to be given
    // the file to accept the broker's certificate.
    auto companion = startWithBroker("caFile=" + f + "ca.pem\n", "mqtts");
    std::string status;
    EXPECT_TRUE(velmora::testing::waitUntil(
        [&] {
            status = command({QStringLiteral("status")}).second;
            return status.find("MQTT: connected to mqtts://127.0.0.1:") != std::string::npos;
        },
        30000))
        << status;
    // The first companion is let go before the next call rewrites the settings file and starts
    // another one in the same folders.
    companion.reset();

    // The certificate names 127.0.0.1, not localhost: refused, and said.
    auto wrongName = startWithBroker("caFile=" + f + "ca.pem\n", "mqtts", "localhost");
    EXPECT_TRUE(velmora::testing::waitUntil(
        [&] {
            // The first failed attempt may be said as libmosquitto's bare "A TLS error
            // occurred."; the reason follows once OpenSSL's is read.
            status = command({QStringLiteral("status")}).second;
            // Both texts must be in the same answer, so an early status without the reason keeps
            // the wait going.
            return status.find("MQTT: not connected to mqtts://localhost:") != std::string::npos &&
                   status.find("certificate verify failed") != std::string::npos;
        },
        30000))
        << status;
    // "MQTT: not connected" does not contain "MQTT: connected", so this fails only if the status
    // claims a connection.
    EXPECT_EQ(status.find("MQTT: connected"), std::string::npos) << status;
    EXPECT_NE(status.find("certificate verify failed"), std::string::npos) << status;
}

TEST_F(MqttAppTest, StoppingSaysOfflineAndTurningDiscoveryOffRemovesTheDevice) {
    if (!startBroker())
        GTEST_SKIP() << "mosquitto did not start on 127.0.0.1";
    auto sub = subscribe();
    auto companion = startWithBroker();
    // Only a payload with content counts here. The topic is kept, because the removal further down
    // has to arrive on exactly this one.
    auto config = next(*sub, "", [](const Heard& h) {
        return h.topic.starts_with("homeassistant/device/") && !h.payload.empty();
    });
    ASSERT_TRUE(config);
    ASSERT_TRUE(
        next(*sub, topic("availability"), [](const Heard& h) { return h.payload == "online"; }));
    // terminate() sends SIGTERM and leaves the companion time to shut down, unlike the kill in the
    // test of the last will.
    companion->process().terminate();
    ASSERT_TRUE(companion->waitForExit());
    EXPECT_TRUE(
        next(*sub, topic("availability"), [](const Heard& h) { return h.payload == "offline"; }));

    auto again = startWithBroker("discovery=false\n");
    // An empty payload on the discovery topic is how Home Assistant is told to remove the device.
    EXPECT_TRUE(next(*sub, config->topic, [](const Heard& h) { return h.payload.empty(); }));
    // Only the announcement is switched off; the companion still connects and says that it is
    // online.
    EXPECT_TRUE(
        next(*sub, topic("availability"), [](const Heard& h) { return h.payload == "online"; }));
}

TEST_F(MqttAppTest, AFloodOfMessagesLeavesTheCompanionAnswering) {
    if (!startBroker())
        GTEST_SKIP() << "mosquitto did not start on 127.0.0.1";
    auto sub = subscribe();
    auto companion = startWithBroker();
    // At QoS 0 the broker drops what has no subscriber, so the flood must not begin before the
    // companion is connected.
    ASSERT_TRUE(next(*sub, topic("availability")));
    sub.reset();  // Home Assistant's side would not read 20,000 answers either

    QFile lines(dir.filePath(QStringLiteral("flood")));
    ASSERT_TRUE(lines.open(QIODevice::WriteOnly));
    // 20,000 messages under 100 names, 200 for each: number 12345 is named n45 and says "flood
    // 12345".
    for (int i = 0; i < 20000; ++i)
        lines.write("{\"name\":\"n" + QByteArray::number(i % 100) + "\",\"text\":\"flood " +
                    QByteArray::number(i) + "\"}\n");
    lines.close();
    // The shell is there for the input redirection; -l sends each line of the file as a message of
    // its own. The port fills %1 first, then the topic and the file name fill %2 and %3 together.
    apptest::Child flood(QStringLiteral("sh"),
                         {QStringLiteral("-c"),
                          QStringLiteral("mosquitto_pub -h 127.0.0.1 -p %1 -q 0 -t %2 -l < '%3'")
                              .arg(brokerPort)
                              .arg(QString::fromStdString(topic("notify")), lines.fileName())},
                         env);
    ASSERT_TRUE(flood.waitForExit(60000));
    EXPECT_EQ(flood.process().exitCode(), 0);

    // Still answering the command line and the agents; the board within its bounds.
    auto [code, status] = command({QStringLiteral("status")});
    EXPECT_EQ(code, 0);
    EXPECT_NE(status.find("MQTT: connected"), std::string::npos) << status;
    // Goes through the MCP endpoint, a second way in besides the command line, and both must still
    // answer.
    const auto agent = apptest::callTool(mcpPort, "list_board", Json::object());
    ASSERT_TRUE(agent);
    EXPECT_FALSE(agent->isError);
    // The flood used 100 different names, far more than 32, so the limit must have come into play
    // if the messages were taken in.
    EXPECT_LE(board()["notices"].size(), 32u);
}

TEST_F(MqttAppTest, NothingConnectsWithoutABroker) {
    // Started without the [mqtt] settings that startWithBroker() writes. The status then has no
    // MQTT line at all, not even one saying "not connected".
    auto companion = startCompanion();
    auto [code, status] = command({QStringLiteral("status")});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status.find("MQTT"), std::string::npos) << status;
}

}  // namespace
}  // namespace velmora
