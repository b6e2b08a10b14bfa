// Records which process owns each socket that connects or sends, keyed by the
// socket cookie that sock_diag reports for a queued packet. It never refuses a
// call: deciding needs the user's answer, which a BPF program cannot wait for.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>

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

char LICENSE[] SEC("license") = "GPL";
