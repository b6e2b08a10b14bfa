// Records which process owns each socket that connects or sends, keyed by the
// socket cookie that sock_diag reports for a queued packet. It never refuses a
// call: deciding needs the user's answer, which a BPF program cannot wait for.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>

// Only the fields read here; CO-RE finds them in the running kernel.
struct super_block {
    __u32 s_dev; // the kernel's dev_t: major << 20 | minor
} __attribute__((preserve_access_index));

struct inode {
    unsigned long i_ino;
    struct super_block *i_sb;
} __attribute__((preserve_access_index));

struct file {
    struct inode *f_inode;
} __attribute__((preserve_access_index));

struct mm_struct {
    struct file *exe_file;
} __attribute__((preserve_access_index));

struct task_struct {
    int tgid;
    unsigned long long start_boottime;
    struct task_struct *group_leader;
    struct task_struct *real_parent;
    struct mm_struct *mm;
} __attribute__((preserve_access_index));

// Who reached out: the process, and the file it ran at that moment, so the
// daemon knows the program even when the process is gone (or has run
// another file since) by the time it looks; and the parent, which a child
// that connects and exits usually leaves behind running the same file.
struct socket_owner {
    __u32 pid;
    __u32 uid;
    __u64 start_boottime; // ns since boot, of the thread group leader
    __u64 exe_ino;
    __u32 exe_dev;        // the kernel's encoding; the daemon converts it
    __u32 parent_pid;
    __u64 parent_start_boottime;
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct socket_owner);
} socket_owners SEC(".maps");

// TCP connections by their addresses and ports, written as the SYN is about
// to leave (after the connect program above ran), so the daemon finds the
// process of a queued SYN with no system call: the array is mapped into its
// memory. Slots go in pairs, a hash choosing the pair: a connection takes
// the slot of its own addresses and ports, else the one filed the longer
// ago, so one connection pushes out no other that a later one has not
// pushed out already, and a burst of connections made back to back, each
// waiting to be decided, keeps every record while the table has room. How
// long ago is the time of filing, never the cookie: the kernel hands each
// processor its cookies in batches, so a socket made later on one
// processor may have a smaller cookie than one made earlier on another,
// and a connection still waiting would make way for one long decided. The
// daemon checks the addresses and ports and takes the slow path on a
// mismatch. `seq` is odd while a slot is being written.
#define TUPLE_SLOTS 16384
#define SLOT_WAYS 2

struct tuple_owner {
    __u32 seq;
    __u32 family;
    __u32 local[4];  // the address bytes as they are on the wire
    __u32 remote[4];
    __u16 local_port; // host order
    __u16 remote_port;
    __u32 pid;
    __u32 uid;
    __u32 exe_dev;
    __u64 start_boottime;
    __u64 exe_ino;
    __u32 parent_pid;
    // The sequence number of the packet filed, 0 until one is: with the
    // cookie it tells a SYN from the SYN of a socket that took the same
    // addresses and ports once the first one's was closed.
    __u32 sequence;
    __u64 parent_start_boottime;
    __u64 cookie; // the socket's: a retransmitted SYN is told from another socket's
    __u64 filed;  // when it was last filed (ns, the monotonic clock); 0: never
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, TUPLE_SLOTS);
    __uint(map_flags, BPF_F_MMAPABLE);
    __type(key, __u32);
    __type(value, struct tuple_owner);
} tcp_owners SEC(".maps");

// The daemon computes the same hash (SocketOwnerTracker.cpp).
static __always_inline __u32 tuple_hash(const struct tuple_owner *t)
{
    __u32 h = t->family * 0x9e3779b1u;
    for (int i = 0; i < 4; i++) {
        h = (h ^ t->local[i]) * 0x01000193u;
        h = (h ^ t->remote[i]) * 0x01000193u;
    }
    h = (h ^ (((__u32)t->local_port << 16) | t->remote_port)) * 0x01000193u;
    // A multiplication carries a word's bits upwards only: the ports, in
    // the high half, would reach the pair's low bits weakly. Mixed down
    // (MurmurHash3's finaliser), every bit counts for every slot.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    return h ^ (h >> 16);
}

static __always_inline int same_tuple(const struct tuple_owner *slot, const struct tuple_owner *t)
{
    int same = slot->family == t->family && slot->local_port == t->local_port && slot->remote_port == t->remote_port;
    for (int i = 0; i < 4; i++)
        same = same && slot->local[i] == t->local[i] && slot->remote[i] == t->remote[i];
    return same;
}

// The slot that holds these addresses and ports, or else the one to file
// them in: the one filed the longer ago, or one never written.
static __always_inline struct tuple_owner *tuple_slot(const struct tuple_owner *t)
{
    __u32 index = (tuple_hash(t) & (TUPLE_SLOTS / SLOT_WAYS - 1)) * SLOT_WAYS;
    struct tuple_owner *first = bpf_map_lookup_elem(&tcp_owners, &index);
    index += 1;
    struct tuple_owner *second = bpf_map_lookup_elem(&tcp_owners, &index);
    if (!first || !second)
        return 0;
    if (same_tuple(first, t))
        return first;
    if (same_tuple(second, t))
        return second;
    return second->filed < first->filed ? second : first;
}

// Files a socket under the addresses and ports its packets carry. An owner
// that is not known leaves pid 0 in the slot, which the daemon takes as a
// socket of no known program: never as the slot's earlier one.
static __always_inline void file_tcp(const struct tuple_owner *t, const struct socket_owner *owner, __u64 cookie)
{
    struct tuple_owner *slot = tuple_slot(t);
    if (!slot)
        return;
    __sync_fetch_and_add(&slot->seq, 1);
    slot->family = t->family;
    for (int i = 0; i < 4; i++) {
        slot->local[i] = t->local[i];
        slot->remote[i] = t->remote[i];
    }
    slot->local_port = t->local_port;
    slot->remote_port = t->remote_port;
    slot->pid = owner ? owner->pid : 0;
    slot->uid = owner ? owner->uid : 0;
    slot->start_boottime = owner ? owner->start_boottime : 0;
    slot->exe_ino = owner ? owner->exe_ino : 0;
    slot->exe_dev = owner ? owner->exe_dev : 0;
    slot->parent_pid = owner ? owner->parent_pid : 0;
    slot->parent_start_boottime = owner ? owner->parent_start_boottime : 0;
    slot->sequence = t->sequence;
    slot->cookie = cookie;
    slot->filed = bpf_ktime_get_ns();
    __sync_fetch_and_add(&slot->seq, 1);
}

// UDP flows by their family, local port and remote address and port, for
// a datagram whose socket is closed by the time the daemon looks (a process
// that sends once and ends): filed as an unconnected socket sends (its
// local port is bound by then), and as a connected one is released. The
// local address is left out: an unbound socket's is chosen later.
struct udp_key {
    __u32 family;
    __u32 remote[4];
    __u16 local_port;  // host order
    __u16 remote_port; // host order
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, struct udp_key);
    __type(value, struct socket_owner);
} udp_owners SEC(".maps");

// `remote` holds the address words as they are on the wire; a dual-stack
// socket reaching an IPv4 address sends IPv4.
static __always_inline void file_udp(__u32 family, __u32 r0, __u32 r1, __u32 r2, __u32 r3, __u16 local_port,
                                     __u16 remote_port, const struct socket_owner *owner)
{
    struct udp_key key = {};
    if (family == 10 /* AF_INET6 */ && r0 == 0 && r1 == 0 && r2 == bpf_htonl(0xffff)) {
        key.family = 2;
        key.remote[0] = r3;
    } else {
        key.family = family;
        key.remote[0] = r0;
        key.remote[1] = r1;
        key.remote[2] = r2;
        key.remote[3] = r3;
    }
    key.local_port = local_port;
    key.remote_port = remote_port;
    if (local_port == 0 || remote_port == 0)
        return;
    struct socket_owner *known = bpf_map_lookup_elem(&udp_owners, &key);
    if (known && known->pid == owner->pid && known->exe_ino == owner->exe_ino && known->exe_dev == owner->exe_dev)
        return;
    bpf_map_update_elem(&udp_owners, &key, owner, BPF_ANY);
}

// An unconnected UDP socket's datagram, as it is sent.
// `v6` is a constant: each program reads only its own family's fields.
static __always_inline void file_sent(struct bpf_sock_addr *ctx, const struct socket_owner *owner, int v6)
{
    struct bpf_sock *sk = ctx->sk;
    if (!sk)
        return;
    __u32 family = v6 ? 10 : 2;
    __u16 local_port = (__u16)sk->src_port;
    __u16 remote_port = bpf_ntohs((__u16)ctx->user_port);
    if (!v6)
        file_udp(2, ctx->user_ip4, 0, 0, 0, local_port, remote_port, owner);
    else
        file_udp(family, ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3], local_port,
                 remote_port, owner);
}

// The network namespace whose packets the daemon queues, set before the
// program loads. Cgroup programs see the sockets of every namespace: one
// elsewhere may use the very addresses and ports of a flow here (anyone may
// make a namespace of their own and give it this machine's addresses), so
// what it does must not be filed as the owner of a flow here. Its sockets
// are never looked up by cookie either, as sock_diag answers for this
// namespace only: none of them is recorded at all.
const volatile __u64 filtered_netns = 0;

static __always_inline int elsewhere(void *ctx)
{
    return bpf_get_netns_cookie(ctx) != filtered_netns;
}

static __always_inline void record(struct bpf_sock_addr *ctx, int sending, int v6)
{
    if (elsewhere(ctx))
        return;
    __u64 cookie = bpf_get_socket_cookie(ctx);
    __u32 pid = bpf_get_current_pid_tgid() >> 32;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct inode *exe = BPF_CORE_READ(task, mm, exe_file, f_inode);
    __u64 exe_ino = BPF_CORE_READ(exe, i_ino);
    __u32 exe_dev = BPF_CORE_READ(exe, i_sb, s_dev);
    struct socket_owner *known = bpf_map_lookup_elem(&socket_owners, &cookie);
    // Every datagram of a UDP socket comes here: written again only for
    // another process, or the same one after it ran another file.
    if (known && known->pid == pid && known->exe_ino == exe_ino && known->exe_dev == exe_dev) {
        if (sending)
            file_sent(ctx, known, v6);
        return;
    }
    struct socket_owner owner = {};
    owner.pid = pid;
    owner.uid = (__u32)bpf_get_current_uid_gid();
    owner.start_boottime = BPF_CORE_READ(task, group_leader, start_boottime);
    owner.exe_ino = exe_ino;
    owner.exe_dev = exe_dev;
    owner.parent_pid = BPF_CORE_READ(task, group_leader, real_parent, tgid);
    owner.parent_start_boottime = BPF_CORE_READ(task, group_leader, real_parent, group_leader, start_boottime);
    bpf_map_update_elem(&socket_owners, &cookie, &owner, BPF_ANY);
    if (sending)
        file_sent(ctx, &owner, v6);
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr *ctx) { record(ctx, 0, 0); return 1; }

SEC("cgroup/connect6")
int connect6(struct bpf_sock_addr *ctx) { record(ctx, 0, 1); return 1; }

SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr *ctx) { record(ctx, 1, 0); return 1; }

SEC("cgroup/sendmsg6")
int sendmsg6(struct bpf_sock_addr *ctx) { record(ctx, 1, 1); return 1; }

// A TCP or UDP socket passes the programs above before it sends (so does a
// UDP-Lite one); a ping or raw socket may send without either, so every
// socket but TCP's and UDP's is filed as it is made, with the process that
// makes it. A process that sends on it later through one of the programs
// above is filed in its place.
SEC("cgroup/sock_create")
int socket_created(struct bpf_sock *sk)
{
    if ((sk->type != 3 /* SOCK_RAW */ && (sk->protocol == 6 || sk->protocol == 17)) || elsewhere(sk))
        return 1;
    __u64 cookie = bpf_get_socket_cookie(sk);
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct inode *exe = BPF_CORE_READ(task, mm, exe_file, f_inode);
    struct socket_owner owner = {};
    owner.pid = bpf_get_current_pid_tgid() >> 32;
    owner.uid = (__u32)bpf_get_current_uid_gid();
    owner.start_boottime = BPF_CORE_READ(task, group_leader, start_boottime);
    owner.exe_ino = BPF_CORE_READ(exe, i_ino);
    owner.exe_dev = BPF_CORE_READ(exe, i_sb, s_dev);
    owner.parent_pid = BPF_CORE_READ(task, group_leader, real_parent, tgid);
    owner.parent_start_boottime = BPF_CORE_READ(task, group_leader, real_parent, group_leader, start_boottime);
    bpf_map_update_elem(&socket_owners, &cookie, &owner, BPF_ANY);
    return 1;
}

SEC("sockops")
int tcp_connect(struct bpf_sock_ops *ops)
{
    if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB || elsewhere(ops))
        return 1;
    __u64 cookie = bpf_get_socket_cookie(ops);
    struct socket_owner *owner = bpf_map_lookup_elem(&socket_owners, &cookie);
    if (!owner)
        return 1;
    // Every field read once, up front: the verifier refuses a context
    // pointer that the compiler has moved between fields.
    __u32 family = ops->family;
    __u32 local4 = ops->local_ip4, remote4 = ops->remote_ip4;
    __u32 l0 = ops->local_ip6[0], l1 = ops->local_ip6[1], l2 = ops->local_ip6[2], l3 = ops->local_ip6[3];
    __u32 r0 = ops->remote_ip6[0], r1 = ops->remote_ip6[1], r2 = ops->remote_ip6[2], r3 = ops->remote_ip6[3];
    __u32 local_port = ops->local_port, remote_port = ops->remote_port;
    struct tuple_owner t = {};
    if (family == 2 /* AF_INET */) {
        t.family = 2;
        t.local[0] = local4;
        t.remote[0] = remote4;
    } else if (family == 10 /* AF_INET6 */) {
        if (r0 == 0 && r1 == 0 && r2 == bpf_htonl(0xffff)) {
            // A dual-stack socket reaching an IPv4 address sends IPv4.
            t.family = 2;
            t.local[0] = l3;
            t.remote[0] = r3;
        } else {
            t.family = 10;
            t.local[0] = l0;
            t.local[1] = l1;
            t.local[2] = l2;
            t.local[3] = l3;
            t.remote[0] = r0;
            t.remote[1] = r1;
            t.remote[2] = r2;
            t.remote[3] = r3;
        }
    } else {
        return 1;
    }
    t.local_port = (__u16)local_port;
    t.remote_port = (__u16)bpf_ntohl(remote_port);
    file_tcp(&t, owner, cookie);
    return 1;
}

// A connected UDP socket, as it is closed (before it leaves the kernel's
// tables, so one of the two ways always finds it). A release program may
// read none of the addresses from its context: they come from the socket
// itself.
struct in6_addr {
    __u32 s6_addr32[4];
};

struct sock_common {
    __u32 skc_daddr;
    __u16 skc_dport; // network order
    __u16 skc_num;   // host order
    unsigned short skc_family;
    struct in6_addr skc_v6_daddr;
} __attribute__((preserve_access_index));

SEC("cgroup/sock_release")
int udp_release(struct bpf_sock *sk)
{
    if (sk->protocol != 17 /* IPPROTO_UDP */ || elsewhere(sk))
        return 1;
    __u64 cookie = bpf_get_socket_cookie(sk);
    struct socket_owner *owner = bpf_map_lookup_elem(&socket_owners, &cookie);
    if (!owner)
        return 1;
    struct sock_common *common = (struct sock_common *)sk;
    __u32 family = BPF_CORE_READ(common, skc_family);
    __u16 local_port = BPF_CORE_READ(common, skc_num);
    __u16 remote_port = bpf_ntohs(BPF_CORE_READ(common, skc_dport));
    if (family == 2) {
        file_udp(2, BPF_CORE_READ(common, skc_daddr), 0, 0, 0, local_port, remote_port, owner);
    } else {
        struct in6_addr remote = BPF_CORE_READ(common, skc_v6_daddr);
        file_udp(family, remote.s6_addr32[0], remote.s6_addr32[1], remote.s6_addr32[2], remote.s6_addr32[3],
                 local_port, remote_port, owner);
    }
    return 1;
}

// Which socket each UDP flow (and each flow of another protocol but TCP) was
// decided for, by its protocol, addresses and ports, written by the daemon
// once its verdict is in the flow's connection mark (and taken away while
// another is on its way there). The kernel keeps a
// flow's verdict in its tracked connection, which outlives the socket, and
// another socket may send on the same addresses and ports (the port free
// again, or shared with SO_REUSEADDR or SO_REUSEPORT; a raw socket chooses
// its own): the firewall rules ask the match below, and send such a packet
// to the daemon instead of applying the verdict.
struct udp_flow {
    __u32 family;
    __u32 local[4];  // the address bytes as they are on the wire
    __u32 remote[4];
    __u16 local_port; // host order
    __u16 remote_port;
    __u32 protocol;
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, struct udp_flow);
    __type(value, __u64);
} udp_deciders SEC(".maps");

// Which socket sent each packet the firewall queues, other than TCP's: the
// queue tells the daemon nothing of the socket, so the firewall's record
// match below files the sender's cookie under a digest of the packet's
// first bytes, and the daemon computes the same digest from the bytes the
// queue hands it (SocketOwnerTracker.cpp), taking the entry as it reads the
// packet. `state` counts the packets filed (low half) and, of those, the
// ones another socket sent (high half): packets that are the same byte for
// byte from two sockets at once tell the daemon nothing, and it must not
// hand either the other's verdict. `decided` is set once one of them was
// queued by the match of another socket's packets, which the rules ask only
// for a flow whose connection mark holds a verdict already: the daemon must
// not file the packet's socket for the flow before its own verdict has
// replaced that one, whether or not it finds another socket filed (a filing
// is forgotten when the map is full, and with the daemon that made it).
#define DIGEST_BYTES 128

struct sender {
    __u64 cookie;
    __u64 state;
    __u64 decided;
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct sender);
} senders SEC(".maps");

static __always_inline __u64 packet_digest(struct __sk_buff *skb)
{
    __u64 words[DIGEST_BYTES / 8] = {};
    __u32 take = skb->len;
    if (take > DIGEST_BYTES)
        take = DIGEST_BYTES;
    if (take < 1 || bpf_skb_load_bytes(skb, 0, words, take) < 0)
        return 0;
    __u64 h = 0xcbf29ce484222325ULL ^ take;
    for (int i = 0; i < DIGEST_BYTES / 8; i++)
        h = (h ^ words[i]) * 0x100000001b3ULL;
    h ^= h >> 29;
    // 0 is no digest.
    return h ? h : 1;
}

static __always_inline void file_sender(struct __sk_buff *skb, __u64 decided)
{
    __u64 digest = packet_digest(skb);
    if (!digest)
        return;
    __u64 cookie = bpf_get_socket_cookie(skb);
    struct sender fresh = {.cookie = cookie, .state = 1, .decided = decided};
    if (bpf_map_update_elem(&senders, &digest, &fresh, BPF_NOEXIST) == 0)
        return;
    struct sender *known = bpf_map_lookup_elem(&senders, &digest);
    if (!known) {
        // Taken by the daemon meanwhile. Should this fail too, the packet
        // is not filed, and the daemon, finding nothing, decides nothing.
        bpf_map_update_elem(&senders, &digest, &fresh, BPF_NOEXIST);
        return;
    }
    // Before the count, so the daemon never reads this packet counted
    // without it.
    if (decided)
        known->decided = 1;
    // One addition, so the daemon never reads a count without its
    // other-socket part.
    __sync_fetch_and_add(&known->state, known->cookie == cookie ? 1 : (1ULL << 32) + 1);
}

// The firewall's record match: true for every packet, filed as above. Last
// in the rules that queue, so it files only what is queued.
SEC("socket")
int record_sender(struct __sk_buff *skb)
{
    file_sender(skb, 0);
    return 1;
}

// A flow's addresses and "ports" as the daemon's parser reads them
// (PacketQueue.cpp): the ports of TCP, UDP, UDP-Lite, SCTP and DCCP; an ICMP echo
// request's identifier as its local port; nothing for other protocols.
// Returns the IP protocol, or -1 for a packet it cannot read.
static __always_inline int flow_of(struct __sk_buff *skb, struct udp_flow *key, __u32 *transport)
{
    __u8 first = 0;
    __u32 offset = 0;
    __u8 protocol = 0;
    if (bpf_skb_load_bytes(skb, 0, &first, 1) < 0)
        return -1;
    if ((first >> 4) == 4) {
        key->family = 2;
        if (bpf_skb_load_bytes(skb, 9, &protocol, 1) < 0 || bpf_skb_load_bytes(skb, 12, &key->local[0], 4) < 0 ||
            bpf_skb_load_bytes(skb, 16, &key->remote[0], 4) < 0)
            return -1;
        offset = (first & 0x0f) * 4;
    } else if ((first >> 4) == 6) {
        key->family = 10;
        if (bpf_skb_load_bytes(skb, 6, &protocol, 1) < 0 || bpf_skb_load_bytes(skb, 8, key->local, 16) < 0 ||
            bpf_skb_load_bytes(skb, 24, key->remote, 16) < 0)
            return -1;
        offset = 40;
        // Extension headers, as the parser walks them; a later fragment has
        // no transport header to read.
        for (int i = 0; i < 8; i++) {
            if (protocol != 0 && protocol != 43 && protocol != 60 && protocol != 44 && protocol != 51)
                break;
            __u8 header[4];
            if (bpf_skb_load_bytes(skb, offset & 0xffff, header, 4) < 0)
                return -1;
            __u32 length;
            if (protocol == 44) {
                if (((header[2] << 8) | header[3]) & 0xfff8)
                    return -1;
                length = 8;
            } else if (protocol == 51) {
                length = (header[1] + 2) * 4;
            } else {
                length = (header[1] + 1) * 8;
            }
            protocol = header[0];
            offset += length;
        }
    } else {
        return -1;
    }
    key->protocol = protocol;
    if (transport)
        *transport = offset;
    __u16 words[3];
    if (protocol == 17 || protocol == 136 || protocol == 132 || protocol == 33 || protocol == 6) {
        if (bpf_skb_load_bytes(skb, offset & 0xffff, words, 4) < 0)
            return -1;
        key->local_port = bpf_ntohs(words[0]);
        key->remote_port = bpf_ntohs(words[1]);
    } else if (protocol == 1 || protocol == 58) {
        __u8 type = 0;
        if (bpf_skb_load_bytes(skb, offset & 0xffff, &type, 1) < 0)
            return -1;
        if (type == (protocol == 1 ? 8 : 128)) {
            if (bpf_skb_load_bytes(skb, (offset + 4) & 0xffff, words, 2) < 0)
                return -1;
            key->local_port = bpf_ntohs(words[0]);
        }
    }
    return protocol;
}

// The firewall's match (xt_bpf, the packet from its IP header on): true for
// an outbound packet of any protocol but TCP that is not from the socket
// its flow was decided for, and then its sender is filed as above, for the
// queue it goes to. A flow that is not filed (forgotten, or its socket was
// gone when it was decided), a packet without a socket, or one the program
// cannot read matches too: it is decided again, which costs a decision and
// lets nothing through. TCP never matches: its connections are the
// connection tracker's.
SEC("socket")
int udp_other_socket(struct __sk_buff *skb)
{
    struct udp_flow key = {};
    int protocol = flow_of(skb, &key, 0);
    if (protocol == 6)
        return 0;
    if (protocol >= 0) {
        __u64 cookie = bpf_get_socket_cookie(skb);
        __u64 *decided = bpf_map_lookup_elem(&udp_deciders, &key);
        if (decided && cookie != 0 && *decided == cookie)
            return 0;
    }
    file_sender(skb, 1);
    return 1;
}

// A TCP packet's addresses and ports, as the tcp_connect program files
// them, and its sequence number; false for a packet this program cannot
// read as TCP. `syn`, when given, says whether it is a SYN.
static __always_inline int tcp_tuple_of(struct __sk_buff *skb, struct tuple_owner *t, int *syn)
{
    struct udp_flow key = {};
    __u32 transport = 0;
    if (flow_of(skb, &key, &transport) != 6)
        return 0;
    // The sequence number and the flags, in one read.
    __u8 header[14];
    if (bpf_skb_load_bytes(skb, transport & 0xffff, header, sizeof header) < 0)
        return 0;
    t->sequence = ((__u32)header[4] << 24) | ((__u32)header[5] << 16) | ((__u32)header[6] << 8) | header[7];
    if (syn)
        *syn = (header[13] & 0x12) == 0x02;
    t->family = key.family;
    for (int i = 0; i < 4; i++) {
        t->local[i] = key.local[i];
        t->remote[i] = key.remote[i];
    }
    t->local_port = key.local_port;
    t->remote_port = key.remote_port;
    return 1;
}

// The daemon finds a queued TCP packet's socket in the slot of the packet's
// addresses and ports, where tcp_connect filed the socket as it connected.
// A socket whose packets carry other addresses than it connected to (a
// routing header or source route puts its first hop there), or one the
// slot no longer holds, is filed there now, with the process that made it
// reach out, or as nobody known: never is the packet taken for the slot's
// earlier socket, whose verdict on the same addresses and ports it would get.
static __always_inline void file_tcp_sender(struct __sk_buff *skb, const struct tuple_owner *t)
{
    __u64 cookie = bpf_get_socket_cookie(skb);
    struct tuple_owner *slot = tuple_slot(t);
    if (!slot)
        return;
    int same = cookie != 0 && slot->cookie == cookie && slot->pid != 0 && same_tuple(slot, t);
    if (same && slot->sequence == t->sequence)
        return;
    if (same) {
        // The socket tcp_connect filed, now with its SYN's sequence number:
        // one word, which a reader sees whole, beside the same socket's. Its
        // SYN waits to be read from now on: filed anew.
        slot->sequence = t->sequence;
        slot->filed = bpf_ktime_get_ns();
        return;
    }
    struct socket_owner *owner = cookie ? bpf_map_lookup_elem(&socket_owners, &cookie) : 0;
    file_tcp(t, owner, cookie);
}

// Which socket sent each SYN the firewall queues, by its addresses and ports
// and its sequence number, which the kernel draws for each connection: the
// slot of its addresses and ports above holds only the latest socket there,
// and by the time the daemon reads a SYN another socket may have taken them
// (the first one closed), or another connection the same slot. An array the
// daemon reads in place, as the slots above: filing costs a SYN three plain
// writes, reading costs no system call, and a SYN whose place a later one
// took is not filed any more. Slots go in pairs, as the ones above: a SYN
// takes its own one again, else the one filed the longer ago. `check` is the
// cookie mixed with the SYN's key (syn_key()): a slot read while another
// SYN's filing is written, or holding another SYN's, does not check out.
#define SYN_SLOTS 16384

struct syn_sender {
    __u64 cookie;
    __u64 check;
    __u64 filed; // when (ns, the monotonic clock); 0: never
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, SYN_SLOTS);
    __uint(map_flags, BPF_F_MMAPABLE);
    __type(key, __u32);
    __type(value, struct syn_sender);
} syn_senders SEC(".maps");

// One to one from the SYN's tuple_hash() and sequence number: no two SYNs
// of different keys check out for each other.
static __always_inline __u64 syn_key(const struct tuple_owner *t)
{
    return ((((__u64)tuple_hash(t)) << 32) | t->sequence) * 0x9e3779b97f4a7c15ULL;
}

static __always_inline void file_syn_sender(struct __sk_buff *skb, const struct tuple_owner *t)
{
    __u64 cookie = bpf_get_socket_cookie(skb);
    if (!cookie)
        return;
    __u64 key = syn_key(t);
    __u32 index = ((__u32)(key >> 32) & (SYN_SLOTS / SLOT_WAYS - 1)) * SLOT_WAYS;
    struct syn_sender *first = bpf_map_lookup_elem(&syn_senders, &index);
    index += 1;
    struct syn_sender *second = bpf_map_lookup_elem(&syn_senders, &index);
    if (!first || !second)
        return;
    struct syn_sender *slot;
    if ((first->cookie ^ key) == first->check)
        slot = first;
    else if ((second->cookie ^ key) == second->check)
        slot = second;
    else
        slot = second->filed < first->filed ? second : first;
    slot->cookie = cookie;
    slot->check = cookie ^ key;
    slot->filed = bpf_ktime_get_ns();
}

// The firewall's record of the socket of each TCP packet it queues: true
// for every packet, filed as above, and a SYN in syn_senders too.
SEC("socket")
int tcp_sender(struct __sk_buff *skb)
{
    struct tuple_owner t = {};
    int syn = 0;
    if (!tcp_tuple_of(skb, &t, &syn))
        return 1;
    file_tcp_sender(skb, &t);
    if (syn)
        file_syn_sender(skb, &t);
    return 1;
}

// Whether a TCP packet carries other addresses or ports than its socket
// holds. A packet without a socket (the kernel's own resets) never does.
static __always_inline int off_its_socket(struct __sk_buff *skb, const struct tuple_owner *t)
{
    struct bpf_sock *sk = skb->sk;
    if (!sk)
        return 0;
    __u32 local_port = sk->src_port;
    __u16 remote_port = bpf_ntohs((__u16)sk->dst_port);
    if (local_port != t->local_port || remote_port != t->remote_port)
        return 1;
    // A dual-stack socket's IPv4 addresses are in the same fields as an
    // IPv4 socket's.
    if (t->family == 2)
        return sk->src_ip4 != t->local[0] || sk->dst_ip4 != t->remote[0];
    __u32 l0 = sk->src_ip6[0], l1 = sk->src_ip6[1], l2 = sk->src_ip6[2], l3 = sk->src_ip6[3];
    __u32 r0 = sk->dst_ip6[0], r1 = sk->dst_ip6[1], r2 = sk->dst_ip6[2], r3 = sk->dst_ip6[3];
    return l0 != t->local[0] || l1 != t->local[1] || l2 != t->local[2] || l3 != t->local[3] ||
           r0 != t->remote[0] || r1 != t->remote[1] || r2 != t->remote[2] || r3 != t->remote[3];
}

// The firewall's match of a TCP packet that goes elsewhere than its
// socket's connection (which the connection tracker then mostly calls
// invalid): true for it, filed as above, for the queue it goes to. The
// socket's own stray packets (a late reset, a segment out of the tracker's
// window) match nothing. A packet this program cannot read matches too: the
// daemon decides it for what it can read of it.
static __always_inline int match_elsewhere(struct __sk_buff *skb)
{
    struct tuple_owner t = {};
    if (!tcp_tuple_of(skb, &t, 0))
        return 1;
    if (!off_its_socket(skb, &t))
        return 0;
    file_tcp_sender(skb, &t);
    return 1;
}

SEC("socket")
int tcp_elsewhere(struct __sk_buff *skb)
{
    return match_elsewhere(skb);
}

// The firewall's match of the same packets from a socket no program holds
// any more: one the program closed while the kernel still sends what it
// wrote, and its FIN, again and again. Such a socket is still in one of
// TCP's connection states; the kernel's own sockets that answer for a
// connection (its acknowledgements from TIME-WAIT) are not, and their
// packets are left alone as before. The owner match tells which packets
// come here: a raw socket's, which is closed in the same sense, always has
// a program's file and meets the match above.
SEC("socket")
int tcp_unheld_elsewhere(struct __sk_buff *skb)
{
    struct bpf_sock *sk = skb->sk;
    if (!sk || sk->state == 7 /* TCP_CLOSE */)
        return 0;
    return match_elsewhere(skb);
}

char LICENSE[] SEC("license") = "GPL";
