// The three programs' command lines, run as built: one manner for all (-h/--help, -v/--version,
// help in aligned columns of our own words, an unknown option answered in one line that points
// to --help), man pages that name the options --help names, and a display that says in a
// sentence that it has no display server instead of Qt's abort.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>

namespace {

struct Program {
    QString name;
    QString binary;
    QString manPage;  // in packaging/man
};

const Program kPrograms[] = {
    {QStringLiteral("velmora"), QStringLiteral(VELMORA_BINARY), QStringLiteral("velmora.1")},
    {QStringLiteral("velmora-display"), QStringLiteral(VELMORA_DISPLAY_BINARY),
     QStringLiteral("velmora-display.1")},
    {QStringLiteral("velmora-device"), QStringLiteral(VELMORA_DEVICE_BINARY),
     QStringLiteral("velmora-device.1")},
};

struct Ran {
    int code = -1;
    QString out;
    QString err;
};

// The environment of a session without a display server: --help and its like need none.
QProcessEnvironment withoutDisplay(const QString& runtimeDirectory) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
    return env;
}

Ran run(const QString& binary, const QStringList& arguments, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(binary, arguments);
    Ran ran;
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished();
        return ran;
    }
    ran.code = p.exitCode();
    ran.out = QString::fromUtf8(p.readAllStandardOutput());
    ran.err = QString::fromUtf8(p.readAllStandardError());
    return ran;
}

class CommandLines : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid());
        env = withoutDisplay(runtime.path());
    }
    Ran run(const Program& program, const QStringList& arguments) const {
        return ::run(program.binary, arguments, env);
    }

    QTemporaryDir runtime;
    QProcessEnvironment env;
};

// The options a text names: --long and -x words, not the dashes inside words (START-END,
// velmora-display) or a lone "-" or "--".
QSet<QString> optionsIn(const QString& text) {
    QSet<QString> found;
    const auto word = [](QChar c) { return c.isLetterOrNumber() || c == u'-'; };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'-' || (i > 0 && word(text[i - 1])))
            continue;
        qsizetype j = i + 1;
        if (j < text.size() && text[j] == u'-')
            ++j;
        if (j >= text.size() || !text[j].isLetterOrNumber())
            continue;
        qsizetype k = j;
        while (k < text.size() && word(text[k]))
            ++k;
        found.insert(text.mid(i, k - i));
        i = k;
    }
    return found;
}

// A line of roff source as it reads: without its request, font changes, quotes and escapes.
QString roffText(QString line) {
    if (line.startsWith(u'.'))
        line = line.section(u' ', 1);
    static const QRegularExpression fonts(QStringLiteral(R"(\\f[BIRP])"));
    line.remove(fonts);
    line.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    line.remove(QStringLiteral("\\:"));
    line.remove(u'"');
    return line;
}

struct ManOptions {
    QSet<QString> synopsis;  // named in SYNOPSIS
    QSet<QString> headings;  // named in the headings of .TP/.TQ paragraphs (OPTIONS, COMMANDS)
};

ManOptions manOptions(const QString& page) {
    QFile file(QStringLiteral(VELMORA_MAN_DIR "/") + page);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << page.toStdString();
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    ManOptions options;
    QString section;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.startsWith(QLatin1String(".SH "))) {
            section = line.mid(4).trimmed();
            continue;
        }
        if (section == QLatin1String("SYNOPSIS"))
            options.synopsis += optionsIn(roffText(line));
        if ((line == QLatin1String(".TP") || line == QLatin1String(".TQ")) && i + 1 < lines.size())
            options.headings += optionsIn(roffText(lines[i + 1]));
    }
    return options;
}

// The tables of a help text: runs of lines that begin with two spaces. Each line is a row, whose
// first cell begins at its indent; or, indented to the last column, it goes on from the row
// before.
struct Table {
    QStringList lines;
    // Where the last column begins on each row that has more than one cell on its line: after
    // its last gap of two spaces or more. One place in a table whose columns line up.
    QSet<qsizetype> lastColumns;
    // Lines that begin further in than the last column: they line up with nothing.
    QStringList astray;
};

qsizetype indentOf(const QString& line) {
    qsizetype i = 0;
    while (i < line.size() && line[i] == u' ')
        ++i;
    return i;
}

QList<Table> tablesOf(const QString& help) {
    QList<Table> tables;
    bool inTable = false;
    for (const QString& line : help.split(u'\n')) {
        if (!line.startsWith(QLatin1String("  "))) {
            inTable = false;
            continue;
        }
        if (!inTable)
            tables.append(Table());
        inTable = true;
        tables.back().lines.append(line);
    }
    static const QRegularExpression gap(QStringLiteral(R"(\S(\s{2,})\S)"));
    for (Table& table : tables) {
        for (const QString& line : table.lines) {
            qsizetype column = -1;
            for (auto m = gap.globalMatch(line); m.hasNext();)
                column = m.next().capturedEnd(1);
            if (column >= 0)
                table.lastColumns.insert(column);
        }
        if (table.lastColumns.size() != 1)
            continue;
        const qsizetype column = *table.lastColumns.begin();
        for (const QString& line : table.lines)
            if (indentOf(line) > column)
                table.astray.append(line);
    }
    return tables;
}

// The options --help names: in its usage lines, and in the first cell of its tables' rows.
QSet<QString> helpOptions(const QString& help) {
    QSet<QString> found;
    bool usage = false;
    for (const QString& line : help.split(u'\n')) {
        if (line.startsWith(QLatin1String("Usage: ")))
            usage = true;
        else if (!line.startsWith(u' '))
            usage = false;
        if (usage)
            found += optionsIn(line);
    }
    for (const Table& table : tablesOf(help)) {
        const qsizetype column =
            table.lastColumns.size() == 1 ? *table.lastColumns.begin() : qsizetype(1) << 20;
        for (const QString& line : table.lines) {
            const qsizetype indent = indentOf(line);
            if (indent >= column)
                continue;  // goes on from the row before
            const qsizetype end = line.indexOf(QLatin1String("  "), indent);
            found += optionsIn(line.mid(indent, end < 0 ? -1 : end - indent));
        }
    }
    return found;
}

std::string sorted(const QSet<QString>& set) {
    QStringList list(set.begin(), set.end());
    list.sort();
    return list.join(u' ').toStdString();
}

TEST_F(CommandLines, EveryProgramHelpsAndTellsItsVersionAlike) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name.toStdString());
        const Ran help = run(program, {QStringLiteral("--help")});
        EXPECT_EQ(help.code, 0) << help.err.toStdString();
        EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();
        EXPECT_EQ(run(program, {QStringLiteral("-h")}).out, help.out);
        EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: ") + program.name + u' '))
            << help.out.toStdString();
        EXPECT_TRUE(help.out.endsWith(u'\n') && !help.out.endsWith(QLatin1String("\n\n")));
        // Our own words, not Qt's parser's.
        for (const char* stock : {"Displays help", "Displays version", "--help-all", "[options]",
                                  "<executable_name>", "commandline"})
            EXPECT_FALSE(help.out.contains(QLatin1String(stock))) << stock;
        for (const QString& line : help.out.split(u'\n'))
            EXPECT_LE(line.toUcs4().size(), 79) << line.toStdString();
        for (const Table& table : tablesOf(help.out)) {
            EXPECT_LE(table.lastColumns.size(), 1) << "columns out of line:\n"
                                                   << table.lines.join(u'\n').toStdString();
            EXPECT_TRUE(table.astray.isEmpty()) << table.astray.join(u'\n').toStdString();
        }

        for (const char* version : {"--version", "-v"}) {
            const Ran said = run(program, {QLatin1String(version)});
            EXPECT_EQ(said.code, 0) << version;
            EXPECT_EQ(said.out, program.name + QStringLiteral(" " VELMORA_VERSION "\n")) << version;
            EXPECT_TRUE(said.err.isEmpty()) << said.err.toStdString();
        }
    }
}

TEST_F(CommandLines, AnUnknownOptionIsOneLineThatPointsToHelp) {
    for (const Program& program : kPrograms) {
        for (const char* option : {"--frobnicate", "-x", "--help-all", "-hv"}) {
            SCOPED_TRACE(program.name.toStdString() + " " + option);
            const Ran said = run(program, {QLatin1String(option)});
            EXPECT_EQ(said.code, 2);
            EXPECT_TRUE(said.out.isEmpty()) << said.out.toStdString();
            EXPECT_EQ(said.err, program.name + QStringLiteral(": unknown option ") +
                                    QLatin1String(option) + QStringLiteral(" (see ") +
                                    program.name + QStringLiteral(" --help)\n"));
        }
    }
}

TEST_F(CommandLines, TheManPagesNameTheOptionsThatHelpNames) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.manPage.toStdString());
        const ManOptions man = manOptions(program.manPage);
        EXPECT_FALSE(man.headings.isEmpty());
        // The synopsis names every option the page describes, and no other.
        EXPECT_EQ(sorted(man.synopsis), sorted(man.headings));
        EXPECT_EQ(sorted(helpOptions(run(program, {QStringLiteral("--help")}).out)),
                  sorted(man.headings));
    }

    // docs/display.md repeats the display's synopsis.
    QFile doc(QStringLiteral(VELMORA_DOCS_DIR "/display.md"));
    ASSERT_TRUE(doc.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(doc.readAll());
    const qsizetype from = text.indexOf(QLatin1String("```\nvelmora-display ["));
    ASSERT_GE(from, 0);
    const qsizetype to = text.indexOf(QLatin1String("```"), from + 3);
    EXPECT_EQ(sorted(optionsIn(text.mid(from, to - from))),
              sorted(manOptions(QStringLiteral("velmora-display.1")).synopsis));
}

// Without --headless and without a display server, a sentence and status 2, not Qt's abort.
TEST_F(CommandLines, TheDisplayWithoutADisplayServerSaysSo) {
    const Program& display = kPrograms[1];
    struct Case {
        const char* platform;  // QT_QPA_PLATFORM, or empty
        const char* x11;       // DISPLAY, or empty
        const char* says;
    };
    for (const Case& c : {
             Case{"", "", "DISPLAY is not set"},
             Case{"xcb", "", "for QT_QPA_PLATFORM=xcb: DISPLAY is not set"},
             Case{"wayland", "", "WAYLAND_DISPLAY is not set"},
             // A server that is named but not there: Qt finds out, the display says so.
             Case{"xcb", ":99999", "Qt could not start its platform (xcb"},
         }) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.x11);
        QProcessEnvironment caseEnv = env;
        if (*c.platform)
            caseEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QLatin1String(c.platform));
        if (*c.x11)
            caseEnv.insert(QStringLiteral("DISPLAY"), QLatin1String(c.x11));
        const Ran said = ::run(display.binary, {}, caseEnv);
        EXPECT_EQ(said.code, 2) << said.err.toStdString();
        const QString last = said.err.trimmed().section(u'\n', -1);
        EXPECT_TRUE(last.startsWith(QLatin1String("velmora-display: "))) << said.err.toStdString();
        EXPECT_TRUE(last.contains(QLatin1String(c.says))) << said.err.toStdString();
        EXPECT_TRUE(last.contains(QLatin1String("Use --headless"))) << said.err.toStdString();
        EXPECT_FALSE(said.err.contains(QLatin1String("Reinstalling"))) << said.err.toStdString();
    }
}

}  // namespace
