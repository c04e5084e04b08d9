/*
 * Watches PipeWire for audio recording streams and tells a sink whether one of the chosen programs
 * is recording. Loop runs PipeWire on its own thread and keeps one Node per recording stream; each
 * report copies the names of the running ones and queues them to OnAir's thread. There running
 * stores them and judge compares them with m_programs, calling the sink only when the answer
 * changes. If connecting fails or the connection is lost, m_retry tries again with a new Loop.
 */
#include "companion/desktop/on_air.h"

#include <pipewire/pipewire.h>

#include <QMetaObject>
#include <cerrno>
#include <cstring>
#include <map>

namespace velmora {

namespace {

constexpr char kRecordingClass[] = "Stream/Input/Audio";
constexpr int kNameLimit = 128;
constexpr int kProgramLimit = 64;

// Reads at most 512 bytes, enough for 128 characters of up to four bytes each, so a very long name
// is not scanned to its end. A missing property gives an empty name.
QString boundedName(const char* text) {
    if (!text)
        return {};
    return QString::fromUtf8(text, static_cast<qsizetype>(strnlen(text, 4 * kNameLimit)))
        .left(kNameLimit);
}

}  // namespace

// Owns one connection to PipeWire. After start, its nodes are touched only on the loop's thread,
// until the destructor has stopped that thread. PipeWire holds its address, so it must not move.
struct OnAir::Loop {
    struct Node {
        Loop* loop = nullptr;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        QString program;
        bool running = false;
    };

    OnAir* owner = nullptr;
    pw_thread_loop* thread = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    // Held by pointer because PipeWire keeps the addresses of the node and its listener from
    // before the entry is inserted.
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes;
    bool lost = false;

    // On the loop's thread: hands what runs now to the main thread.
    void report() {
        // A multiset, so two streams of one program count separately. It is copied into the queued
        // call, because nodes may change before the main thread gets to it.
        std::multiset<QString> programs;
        for (const auto& [id, node] : nodes)
            if (node->running)
                programs.insert(node->program);
        QMetaObject::invokeMethod(
            owner, [o = owner, programs, l = lost] { o->running(programs, l); },
            Qt::QueuedConnection);
    }

    static void nodeInfo(void* data, const pw_node_info* info) {
        auto* node = static_cast<Node*>(data);
        // Only fields marked in change_mask are read; the rest keep the value from an earlier
        // event.
        if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS)
            node->program = boundedName(spa_dict_lookup(info->props, PW_KEY_APP_NAME));
        if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
            node->running = info->state == PW_NODE_STATE_RUNNING;
        node->loop->report();
    }

    static void global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
        auto* self = static_cast<Loop*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props)
            return;
        const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        // Beyond the limit, further streams are ignored, and an id already held is not bound
        // twice.
        if (!mediaClass || std::strcmp(mediaClass, kRecordingClass) != 0 ||
            self->nodes.size() >= kStreamLimit || self->nodes.count(id) != 0)
            return;
        auto node = std::make_unique<Node>();
        node->loop = self;
        node->program = boundedName(spa_dict_lookup(props, PW_KEY_APP_NAME));
        node->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!node->proxy)
            return;
        // Static because PipeWire keeps the pointer to this table for as long as the listener
        // exists.
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = &Loop::nodeInfo;
            return e;
        }();
        pw_proxy_add_object_listener(node->proxy, &node->listener, &events, node.get());
        // Nothing is reported yet: a node counts as not running until nodeInfo brings its state.
        self->nodes.emplace(id, std::move(node));
    }

    static void globalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Loop*>(data);
        auto found = self->nodes.find(id);
        // Removals arrive for other objects too, such as nodes of another class, and those were
        // not kept.
        if (found == self->nodes.end())
            return;
        spa_hook_remove(&found->second->listener);
        pw_proxy_destroy(found->second->proxy);
        self->nodes.erase(found);
        self->report();
    }

    static void coreError(void* data, std::uint32_t id, int, int res, const char*) {
        auto* self = static_cast<Loop*>(data);
        // A broken pipe on the core object means the connection is gone; other errors are left
        // alone. The flag makes sure the loss is reported once.
        if (id == PW_ID_CORE && res == -EPIPE && !self->lost) {
            self->lost = true;
            self->report();
        }
    }

    // On false, the members made so far stay set, and the destructor releases just those.
    bool start() {
        thread = pw_thread_loop_new("velmora-on-air", nullptr);
        if (!thread)
            return false;
        context = pw_context_new(pw_thread_loop_get_loop(thread), nullptr, 0);
        if (!context || pw_thread_loop_start(thread) != 0)
            return false;
        // The thread is already running, so calls from outside need its lock. It also holds back
        // callbacks until both listeners are in place.
        pw_thread_loop_lock(thread);
        core = pw_context_connect(context, nullptr, 0);
        if (core) {
            static const pw_core_events coreEvents = [] {
                pw_core_events e{};
                e.version = PW_VERSION_CORE_EVENTS;
                e.error = &Loop::coreError;
                return e;
            }();
            pw_core_add_listener(core, &coreListener, &coreEvents, this);
            registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
            static const pw_registry_events registryEvents = [] {
                pw_registry_events e{};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = &Loop::global;
                e.global_remove = &Loop::globalRemove;
                return e;
            }();
            if (registry)
                pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        }
        pw_thread_loop_unlock(thread);
        return core && registry;
    }

    // The order matters: the thread stops first, then whatever hangs on the core goes before the
    // core, and the core before its context. The null checks cover a start that failed halfway.
    ~Loop() {
        if (thread)
            pw_thread_loop_stop(thread);  // no callback runs from here on
        for (auto& [id, node] : nodes) {
            spa_hook_remove(&node->listener);
            pw_proxy_destroy(node->proxy);
        }
        nodes.clear();
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context)
            pw_context_destroy(context);
        if (thread)
            pw_thread_loop_destroy(thread);
    }
};

OnAir::OnAir(Sink sink, QObject* parent) : QObject(parent), m_sink(std::move(sink)) {
    // A function-local static, so PipeWire is initialised once per process however many objects
    // are made, and before the first Loop.
    static const bool initialised = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
    (void)initialised;
    m_retry.setInterval(2000);
    connect(&m_retry, &QTimer::timeout, this, &OnAir::connectNow);
}

// Clearing the sink keeps it from being called during teardown, and dropping the loop stops its
// thread while this object still exists.
OnAir::~OnAir() {
    m_sink = nullptr;
    disconnectNow();
}

void OnAir::setEnabled(bool on) {
    if (on == m_enabled)
        return;
    m_enabled = on;
    if (on) {
        connectNow();
    } else {
        m_retry.stop();
        disconnectNow();
        // Cleared so that names from before the switch-off do not count when it is switched on
        // again.
        m_running.clear();
        judge();
    }
}

void OnAir::setPrograms(QStringList programs) {
    // Cut to the same length as the names in boundedName; otherwise a long name could not match.
    // Names left empty by the trim are removed afterwards.
    for (QString& name : programs)
        name = name.trimmed().left(kNameLimit);
    programs.removeAll(QString());
    m_programs = programs.mid(0, kProgramLimit);
    judge();
}

void OnAir::connectNow() {
    // The timer calls this too, so it must do nothing when a loop already exists.
    if (!m_enabled || m_loop)
        return;
    auto loop = std::make_unique<Loop>();
    loop->owner = this;
    if (!loop->start()) {
        m_retry.start();  // PipeWire is not there (yet): try again
        return;
    }
    m_retry.stop();
    // Reports are queued to this thread, so even one sent during start is handled only after
    // m_loop is set.
    m_loop = std::move(loop);
}

void OnAir::disconnectNow() {
    m_loop.reset();
}

void OnAir::running(const std::multiset<QString>& programs, bool lost) {
    // A report queued before the switch-off can still arrive afterwards and is dropped here.
    if (!m_enabled || !m_loop)
        return;
    m_running = lost ? std::multiset<QString>{} : programs;
    if (lost) {
        // Stopping the loop waits for its thread, so this has to happen here and not inside a
        // PipeWire callback.
        disconnectNow();
        m_retry.start();
    }
    judge();
}

void OnAir::judge() {
    bool live = false;
    for (const QString& program : m_running)
        if (m_programs.isEmpty() || m_programs.contains(program))
            live = true;
    if (!m_enabled)
        live = false;
    if (live == m_live)
        return;
    m_live = live;
    if (m_sink)
        m_sink(live);
}

}  // namespace velmora
