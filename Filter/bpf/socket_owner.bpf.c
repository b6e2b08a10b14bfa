// Records which process owns each socket that connects or sends, keyed by the
// socket cookie that sock_diag reports for a queued packet. It never refuses a
// call: deciding needs the user's answer, which a BPF program cannot wait for.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>

// Only the fields read here; CO-RE finds them in the running kernel.
struct task_struct {
    unsigned long long start_boottime;
    struct task_struct *group_leader;
} __attribute__((preserve_access_index));

struct socket_owner {
    __u32 pid;
    __u32 uid;
    __u64 start_boottime; // ns since boot, of the thread group leader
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
// memory. Each slot holds the latest connection whose hash falls there; the
// daemon checks the addresses and ports and takes the slow path on a
// mismatch. `seq` is odd while a slot is being written.
#define TUPLE_SLOTS 16384

struct tuple_owner {
    __u32 seq;
    __u32 family;
    __u32 local[4];  // the address bytes as they are on the wire
    __u32 remote[4];
    __u16 local_port; // host order
    __u16 remote_port;
    __u32 pid;
    __u32 uid;
    __u32 pad;
    __u64 start_boottime;
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, TUPLE_SLOTS);
    __uint(map_flags, BPF_F_MMAPABLE);
    __type(key, __u32);
    __type(value, struct tuple_owner);
} tcp_owners SEC(".maps");

// The daemon computes the same hash (SocketOwnerTracker.cpp).
static __always_inline __u32 tuple_slot(const struct tuple_owner *t)
{
    __u32 h = t->family * 0x9e3779b1u;
    for (int i = 0; i < 4; i++) {
        h = (h ^ t->local[i]) * 0x01000193u;
        h = (h ^ t->remote[i]) * 0x01000193u;
    }
    h = (h ^ (((__u32)t->local_port << 16) | t->remote_port)) * 0x01000193u;
    return (h ^ (h >> 15)) & (TUPLE_SLOTS - 1);
}

static __always_inline void record(struct bpf_sock_addr *ctx)
{
    __u64 cookie = bpf_get_socket_cookie(ctx);
    __u32 pid = bpf_get_current_pid_tgid() >> 32;
    struct socket_owner *known = bpf_map_lookup_elem(&socket_owners, &cookie);
    if (known && known->pid == pid)
        return; // every datagram of a UDP socket comes here; write once
    struct socket_owner owner = {};
    owner.pid = pid;
    owner.uid = (__u32)bpf_get_current_uid_gid();
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    owner.start_boottime = BPF_CORE_READ(task, group_leader, start_boottime);
    bpf_map_update_elem(&socket_owners, &cookie, &owner, BPF_ANY);
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr *ctx) { record(ctx); return 1; }

SEC("cgroup/connect6")
int connect6(struct bpf_sock_addr *ctx) { record(ctx); return 1; }

SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr *ctx) { record(ctx); return 1; }

SEC("cgroup/sendmsg6")
int sendmsg6(struct bpf_sock_addr *ctx) { record(ctx); return 1; }

SEC("sockops")
int tcp_connect(struct bpf_sock_ops *ops)
{
    if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB)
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
    __u32 index = tuple_slot(&t);
    struct tuple_owner *slot = bpf_map_lookup_elem(&tcp_owners, &index);
    if (!slot)
        return 1;
    __sync_fetch_and_add(&slot->seq, 1);
    slot->family = t.family;
    for (int i = 0; i < 4; i++) {
        slot->local[i] = t.local[i];
        slot->remote[i] = t.remote[i];
    }
    slot->local_port = t.local_port;
    slot->remote_port = t.remote_port;
    slot->pid = owner->pid;
    slot->uid = owner->uid;
    slot->start_boottime = owner->start_boottime;
    __sync_fetch_and_add(&slot->seq, 1);
    return 1;
}

char LICENSE[] SEC("license") = "GPL";
