#include "Filter/Netfilter/NetfilterRules.hpp"
#include "Filter/Netfilter/PacketLog.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

namespace tervanquil::netfilter {

namespace {

std::string hex(std::uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const auto end = text.find('\n');
        result.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return result;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const auto end = line.find(' ', start);
        result.push_back(line.substr(start, end - start));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return result;
}

// Without --queue-bypass a daemon that is gone would stop every new
// connection; with it, they pass (fail open). Only then: while the daemon
// reads the queue, a packet it cannot take in is dropped.
std::string queueTarget(std::uint16_t queue) {
    return " -j NFQUEUE --queue-num " + std::to_string(queue) + " --queue-bypass";
}

// One DNS conversation's share of the DNS queue: its answers are queued
// up to a burst of 1,000 and 1,000 a second after it, more than one socket
// asking one question after another gets answered over a network, and far
// fewer than the daemon reads. Past it, answers reach the application
// unread: nothing is lost but the names they give. The table forgets a
// conversation 2 s after its last answer. The kernel drops a packet that
// finds the table full (by default 65,536 conversations, which one user can
// keep answered), so it holds the most the kernel allows: each entry is a
// conversation the connection tracker holds, and by default it holds far
// fewer than that.
std::string dnsShare(const char* protocol) {
    return std::string(" -m hashlimit --hashlimit-upto 1000/sec --hashlimit-burst 1000 --hashlimit-mode "
                       "srcip,srcport,dstip,dstport --hashlimit-name tvq-dns-") +
           protocol + " --hashlimit-htable-size 16384 --hashlimit-htable-max 1048576 --hashlimit-htable-expire 2000";
}

// The queue chain's rules. The kernel's owner match reads the same user as
// the uid the queue hands over with each packet: the sending socket's.
// A range of uids is one rule, however many uids it holds.
void queueRules(std::ostringstream& script, const RuleLayout& layout, const NetfilterRules::QueueShares& shares) {
    const std::string rule = "-A " + layout.queueChain();
    for (const UidRange& users : shares.overShare) {
        script << rule << " -m owner --uid-owner " << users.first;
        if (users.last != users.first) script << "-" << users.last;
        script << queueTarget(layout.overShareQueue) << "\n";
    }
    for (const std::uint32_t user : shares.ownShare)
        script << rule << " -m owner --uid-owner " << user << queueTarget(layout.ownShareQueue) << "\n";
    script << rule << queueTarget(layout.flowQueue) << "\n";
}

std::vector<std::string> ourChains(const RuleLayout& layout) {
    return {layout.outputChain(), layout.inputChain(),     layout.rejectChain(),     layout.passChain(),
            layout.queueChain(),  layout.dnsChain(),       layout.slotChain(),       layout.filedAllowChain(),
            layout.filedDenyChain(), layout.questionChain(), layout.openingChain()};
}

bool isOurs(const RuleLayout& layout, std::string_view chain) {
    const auto chains = ourChains(layout);
    return std::find(chains.begin(), chains.end(), chain) != chains.end();
}

// Rules of the machine's chains that jump to ours, as iptables-save prints
// them ("-A CHAIN spec"); "-D CHAIN spec" deletes exactly that rule.
std::vector<std::string> referencesToOurs(const RuleLayout& layout, std::string_view current) {
    std::vector<std::string> result;
    bool inFilter = false;
    for (auto line : lines(current)) {
        if (line.starts_with("*")) inFilter = line == "*filter";
        if (!inFilter || !line.starts_with("-A ")) continue;
        const auto parts = words(line);
        if (parts.size() < 2 || isOurs(layout, parts[1])) continue;
        for (std::size_t i = 2; i + 1 < parts.size(); ++i) {
            if ((parts[i] == "-j" || parts[i] == "-g") && isOurs(layout, parts[i + 1])) {
                result.emplace_back(line.substr(3));
                break;
            }
        }
    }
    return result;
}

// Declaring a chain under --noflush creates it, or empties it when it
// exists, so both scripts start from the same empty chains.
void declareAndUnhook(std::ostringstream& script, const RuleLayout& layout, std::string_view current) {
    script << "*filter\n";
    for (const auto& chain : ourChains(layout)) script << ":" << chain << " - [0:0]\n";
    for (const auto& rule : referencesToOurs(layout, current)) script << "-D " << rule << "\n";
}

} // namespace

std::string NetfilterRules::installScript(IpFamily family, const RuleLayout& layout, std::string_view current) {
    // Each test names the whole of its field: a packet's verdict is the
    // whole top byte, so of the marks the machine may set only the filter's
    // own three values count as one, never a mark that merely shares bits
    // with them.
    const auto marked = [](std::uint32_t value, std::uint32_t mask) { return hex(value) + "/" + hex(mask); };
    const std::string allowed = " -m mark --mark " + marked(Mark::allow, Mark::packetMask);
    const std::string allowedAndCopied = " -m mark --mark " + marked(Mark::allowAndCopy, Mark::packetMask);
    const std::string denied = " -m mark --mark " + marked(Mark::deny, Mark::packetMask);
    const std::string allow = marked(Mark::connectionAllow, Mark::connectionVerdictMask);
    const std::string deny = marked(Mark::connectionDeny, Mark::connectionVerdictMask);
    const std::string undecided = marked(0, Mark::connectionVerdictMask);
    const auto remember = [&](std::uint32_t bits) {
        return " -j CONNMARK --set-xmark " + marked(bits, Mark::connectionMask);
    };
    const std::string out = "-A " + layout.outputChain();
    const std::string reject = layout.rejectChain();
    const std::string pass = layout.passChain();
    // New flows go to a queue by way of the queue chain, which knows whose
    // go to which.
    const std::string flowQueue = " -j " + layout.queueChain();
    const std::string dnsQueue = queueTarget(layout.dnsQueue);
    std::ostringstream script;

    // Packets of a socket that a program holds: what the kernel sends on its
    // own (neighbour discovery, IGMP and MLD, ICMP errors) comes from no
    // socket or one without a file, and an owner match needs the file.
    // --socket-exists alone is true for the kernel's own sockets too.
    const std::string fromProgram = " -m owner --uid-owner 0-4294967294";
    const std::string record =
        layout.senderRecord.empty() ? std::string() : " -m bpf --object-pinned " + layout.senderRecord;

    const std::string tcpRecord =
        layout.tcpSenderRecord.empty() ? std::string() : " -m bpf --object-pinned " + layout.tcpSenderRecord;
    const std::string elsewhere =
        layout.tcpElsewhereMatch.empty() ? std::string() : " -m bpf --object-pinned " + layout.tcpElsewhereMatch;
    // A socket its program closed is still its program's: the kernel sends
    // what was written on it, and its FIN, again and again after the close,
    // where its routing header or source route says. Where the firewall
    // cannot tell which of these leave their connection, none leaves.
    const auto unheldElsewhere = [&](const std::string& which) {
        const std::string unheld = " -m owner ! --uid-owner 0-4294967294";
        if (!elsewhere.empty() && !layout.tcpUnheldElsewhereMatch.empty())
            script << out << which << unheld << " -m bpf --object-pinned " << layout.tcpUnheldElsewhereMatch
                   << flowQueue << "\n";
        else
            script << out << which << unheld << " -j DROP\n";
    };

    const std::string copy = " -j NFLOG --nflog-group " + std::to_string(layout.copyGroup);

    // An IPv6 TCP segment with a routing header, on a connection allowed
    // before. Ordinary traffic carries none; another socket that takes the
    // connection's local port and addresses its segments to the
    // connection's far end this way carries exactly the connection's
    // addresses and ports, and the connection tracker takes some of them
    // for the connection's own.
    const std::string routed = " -m rt -m conntrack --ctdir ORIGINAL -m connmark --mark " + allow;
    const std::string riding = family == IpFamily::v6 ? " -p tcp" + routed : "";

    declareAndUnhook(script, layout, current);
    // Without the BPF program nothing tells a TCP segment's own socket from
    // the one its addresses and ports lead to, and a segment with a routing
    // header goes elsewhere than those say: the connection tracker may take
    // it for another program's open connection, or call it invalid and
    // leave it to be found by its addresses and ports. So such a connection
    // gets no further than its SYN, which is decided for its own program
    // wherever the tracker files it. First, so no verdict lets one by.
    if (family == IpFamily::v6 && elsewhere.empty()) script << out << " -p tcp -m rt ! --syn -j DROP\n";
    // An allow that also gives a DNS conversation the slot of the account
    // that asked: the slot goes to the connection, if it has none of ours
    // yet (a SYN or datagram of another socket on its addresses and ports,
    // decided for that socket, moves no conversation to its asker's queue),
    // and the packet goes on as plainly allowed (or allowed and copied).
    // Only its exact values: a mark of the machine's that shares bits with
    // one is none. And only on a DNS question, the one packet such a verdict
    // is given for: on any other packet a mark of the machine's with one of
    // these values is no verdict either. The mark matches spare every other
    // DNS packet, plain verdicts among them, the walk through the slots.
    for (const char* protocol : {"udp", "tcp"})
        script << out << " -p " << protocol << " --dport 53 -m mark --mark " << marked(Mark::allow, 0x0b000000)
               << " -m mark ! --mark " << marked(0, 0xf0000000) << " -j " << layout.slotChain() << "\n";
    // A SYN the queue decided, on a connection that never had a reply, is
    // the first of its own socket's conversation: a slot there is one an
    // earlier socket's unanswered SYN took, never this conversation's. Not
    // one with a routing header, which goes elsewhere than its addresses say.
    script << "-A " << layout.slotChain() << " -p tcp --syn -m conntrack ! --ctstatus SEEN_REPLY"
           << (family == IpFamily::v6 ? " -m ipv6header ! --header route --soft" : "")
           << " -j CONNMARK --set-xmark " << marked(0, Mark::dnsSlotMask) << "\n";
    for (unsigned slot = 1; slot <= Mark::dnsSlots; ++slot) {
        for (const std::uint32_t verdict : {Mark::allow, Mark::allowAndCopy}) {
            const std::string given = " -m mark --mark " + marked(Mark::inDnsSlot(verdict, slot), Mark::packetMask);
            script << "-A " << layout.slotChain() << given << " -m connmark --mark " << marked(0, Mark::slotGiven)
                   << " -j CONNMARK --set-xmark " << marked(Mark::connectionSlot(slot), Mark::dnsSlotMask) << "\n";
            script << "-A " << layout.slotChain() << given << " -j MARK --set-xmark "
                   << marked(verdict, Mark::packetMask) << "\n";
        }
    }
    // Such a segment's verdict is its own socket's, not the connection's:
    // acted on, never remembered. Refused by a silent drop: a reset would
    // come from the far end's address and ports, which lead to the
    // connection's socket, not to the segment's. The verdict's mark is
    // tested first: the cheapest test, and on the one packet just decided.
    if (!riding.empty()) {
        for (const auto& verdict : {allowed, allowedAndCopied})
            script << out << " -p tcp" << verdict << routed << " -g " << pass << "\n";
        script << out << " -p tcp" << denied << routed << " -j DROP\n";
    }
    // A verdict just given: remember it for the connection, then act on it.
    // Only the queue gives a packet one of these marks: no rule of ours lets
    // a packet through with it (the pass chain takes it off), so none is
    // saved to a connection and restored onto a later packet.
    script << out << allowed << remember(Mark::connectionAllow) << "\n";
    script << out << allowedAndCopied << remember(Mark::connectionAllow | Mark::copyBoth) << "\n";
    script << out << denied << remember(Mark::connectionDeny) << "\n";
    // Captured connections: a copy of each packet goes to the daemon, which
    // never holds it (NFLOG). After the verdict is remembered, so the packet
    // that was just allowed is copied too; only the original direction, so a
    // loopback connection's answers are not copied twice (INPUT copies those).
    script << out << " -m conntrack --ctdir ORIGINAL -m connmark --mark " << marked(Mark::copyOutbound, Mark::copyOutbound)
           << copy << "\n";
    // DNS questions of allowed connections, the first packet as soon as it
    // is allowed (its verdict was just remembered) and all later ones: the
    // daemon learns names only from answers to questions it saw leave. A
    // copy never holds the question back. Each to the group of its
    // conversation's slot, as its answers go to the slot's queue: a copy
    // one account's flood leaves no room for is that account's question.
    // A TCP segment is copied only once its own verdict is known: here, one
    // the queue just decided (a rider's went to the pass chain above), and
    // the conversation's later segments below, past the rules that send
    // another socket's SYN or riding segment to the queue. Copied before,
    // such a segment would be followed as the conversation's own.
    const std::string tcpQuestion = " -p tcp --dport 53 -m conntrack --ctdir ORIGINAL -m connmark --mark " + allow;
    script << out << " -p udp --dport 53 -m conntrack --ctdir ORIGINAL -m connmark --mark " << allow << " -j "
           << layout.questionChain() << "\n";
    for (const auto& verdict : {allowed, allowedAndCopied})
        script << out << tcpQuestion << verdict << " -j " << layout.questionChain() << "\n";
    // A SYN just decided (the one mark both allows share) on a connection
    // that never had a reply begins its socket's conversation: its copy says
    // so, for whatever an earlier socket left on the same addresses and
    // ports is none of this one's.
    const auto groups = layout.queryGroups();
    script << "-A " << layout.questionChain() << " -p tcp --syn -m mark --mark "
           << marked(Mark::allow, Mark::packetMask & ~(Mark::allow ^ Mark::allowAndCopy))
           << " -m conntrack ! --ctstatus SEEN_REPLY -g " << layout.openingChain() << "\n";
    for (unsigned slot = 0; slot < groups.size(); ++slot) {
        // The shared group takes every conversation given no slot of ours,
        // whatever else the nibble holds.
        const std::string inSlot = " -m connmark --mark " + (slot == 0 ? marked(0, Mark::slotGiven)
                                                                        : marked(Mark::connectionSlot(slot), Mark::dnsSlotMask));
        script << "-A " << layout.questionChain() << inSlot << " -j NFLOG --nflog-group " << groups[slot] << "\n";
        script << "-A " << layout.openingChain() << inSlot << " -j NFLOG --nflog-group " << groups[slot]
               << " --nflog-prefix " << LoggedPacket::openingPrefix << "\n";
    }
    // The pass chain, not ACCEPT, so the machine's own rules still apply.
    for (const auto& verdict : {allowed, allowedAndCopied}) script << out << verdict << " -g " << pass << "\n";
    script << out << denied << " -j " << reject << "\n";
    // A UDP flow's verdict is the socket's it was decided for; the tracked
    // connection outlives it, and another socket may send on the same
    // addresses and ports. Such a datagram is decided for its own program.
    // So for every protocol but TCP (an ICMP error a raw socket forges
    // belongs to the connection it names, whatever its protocol).
    //
    // The daemon takes a socket's filing away before another socket's
    // verdict reaches the mark, and files that socket only after. So the
    // mark is read first, once, and the verdict it held is the one acted
    // on: read after the filing, it could be another socket's verdict given
    // meanwhile, letting a datagram that found its own socket filed under a
    // denial pass under that allow.
    //
    // The other protocols' rules come further down, past the TCP ones, where
    // a TCP segment of a connection decided has left: each test of the
    // tracked connection costs every packet that meets it.
    const std::string match =
        layout.udpSocketMatch.empty() ? std::string() : " -m bpf --object-pinned " + layout.udpSocketMatch;
    const auto datagramRules = [&](const std::string& datagram) {
        script << out << datagram << " -m connmark --mark " << allow << " -g " << layout.filedAllowChain() << "\n";
        script << out << datagram << " -m connmark --mark " << deny << " -g " << layout.filedDenyChain() << "\n";
        // A mark of the machine's in the verdict's bits is no verdict:
        // decided as before.
        script << out << datagram << " -m connmark ! --mark " << undecided << match << flowQueue << "\n";
    };
    if (!match.empty()) {
        datagramRules(" -p udp -m conntrack --ctdir ORIGINAL");
        // The end of a chain reached by goto returns to the hook's: allowed.
        script << "-A " << layout.filedAllowChain() << match << flowQueue << "\n";
        script << "-A " << layout.filedDenyChain() << match << flowQueue << "\n";
        script << "-A " << layout.filedDenyChain() << " -j " << reject << "\n";
    }
    // A TCP connection's verdict is its socket's too: the kernel keeps an
    // unanswered SYN's connection for minutes, and a later SYN on the same
    // addresses and ports joins it, whichever socket sends it. So a SYN is
    // never settled by the connection's mark: the daemon tells a
    // retransmission of the socket it decided for from another socket's
    // connection, which it decides for that socket's program. Only SYNs, so
    // an established connection's packets never wait for it.
    // A DNS SYN that joins a connection whose SYN went unanswered tells the
    // daemon so: the tracker keeps the earlier SYN's sequence window, which
    // the new socket's numbers may well miss.
    script << out << " -p tcp --syn --dport 53 -m conntrack --ctdir ORIGINAL ! --ctstatus SEEN_REPLY -m connmark ! --mark "
           << undecided << " -j MARK --set-xmark " << marked(Mark::joinsUnanswered, Mark::packetMask) << "\n";
    script << out << " -p tcp --syn -m conntrack --ctdir ORIGINAL -m connmark ! --mark " << undecided << tcpRecord
           << flowQueue << "\n";
    // A segment riding a connection allowed before is decided for its own
    // socket before the connection's mark lets it pass: where it leaves its
    // socket's connection, as the invalid ones below are. Without the BPF
    // program nothing tells its socket from the connection's: none leaves
    // (the first rule).
    if (!riding.empty() && !elsewhere.empty()) {
        script << out << riding << fromProgram << elsewhere << flowQueue << "\n";
        unheldElsewhere(riding);
    }
    // The conversation's own segments, which no rule above sent to the queue.
    script << out << tcpQuestion << " -j " << layout.questionChain() << "\n";
    // Connections already decided. Only the original direction: the reset or
    // ICMP error that REJECT sends belongs to the connection too, and must
    // not be rejected in turn. TCP's first, ahead of the other protocols'
    // rules, which no TCP segment meets; then every other protocol's, once
    // those rules have sent on a packet from another socket than its flow's.
    for (const char* protocol : {" -p tcp", ""}) {
        if (!*protocol && !match.empty())
            datagramRules(" ! -p udp -m conntrack ! --ctproto tcp --ctdir ORIGINAL" + fromProgram);
        script << out << protocol << " -m conntrack --ctdir ORIGINAL -m connmark --mark " << allow << " -j RETURN\n";
        script << out << protocol << " -m conntrack --ctdir ORIGINAL -m connmark --mark " << deny << " -j " << reject
               << "\n";
    }
    // New flows go to the daemon. A packet the queue re-injected never
    // comes this far (its verdict took it out above), so none is queued
    // again for ever; any other mark on a packet is no reason to skip it.
    for (const std::string protocol : {"tcp", "udp"})
        script << out << " -p " << protocol << " -m conntrack --ctstate NEW" << (protocol == "udp" ? record : tcpRecord)
               << flowQueue << "\n";
    // A connected socket's segments go to the first hop of a routing header
    // (IPv6) or source route (IPv4 options) set on it, on addresses the
    // connection tracker never saw; it calls them invalid when they carry a
    // FIN, and belong to no connection decided. They are decided for their
    // socket and where they really go. A socket's own strays (a late
    // segment of a connection the tracker forgot) are left alone where the
    // firewall can tell them; resets, which carry no data, always are. Only
    // a raw socket sends a UDP datagram the tracker calls invalid.
    const std::string invalidTcp = " -p tcp ! --tcp-flags RST RST -m conntrack --ctstate INVALID";
    script << out << invalidTcp << fromProgram << elsewhere << flowQueue << "\n";
    unheldElsewhere(invalidTcp);
    script << out << " -p udp -m conntrack --ctstate INVALID" << fromProgram << record << flowQueue << "\n";
    // Every other protocol that a program's socket sends (UDP-Lite, SCTP,
    // ICMP echo from a ping socket, a raw socket's), new to the connection
    // tracker or not tracked as a connection at all.
    script << out << " -p tcp -j RETURN\n";
    script << out << " -p udp -j RETURN\n";
    script << out << fromProgram << " -m conntrack --ctstate NEW,RELATED,INVALID" << record << flowQueue << "\n";
    // A DNS answer the queue re-injected leaves at once, its verdict taken
    // off, so it is neither copied nor queued a second time.
    for (const auto& verdict : {allowed, allowedAndCopied})
        script << "-A " << layout.inputChain() << verdict << " -g " << pass << "\n";
    script << "-A " << layout.inputChain() << " -m conntrack --ctdir REPLY -m connmark --mark "
           << marked(Mark::copyInbound, Mark::copyInbound) << copy << "\n";
    // DNS answers pass through the daemon before the application sees them,
    // so a name is known by the time the application connects. Only replies
    // on connections that were allowed out: a datagram or a SYN-ACK from
    // port 53 that belongs to no such conversation never reaches the daemon.
    // And only a conversation's share of its DNS queue: answers that a
    // remote host floods into one conversation, past what its questions can
    // use, go on to the application unread (they name nothing), so the queue
    // keeps room for every other conversation's answers. Each account that
    // asks has a queue of its own (its conversations' slot), so that answers
    // spread over many conversations fill only the queue of whoever started
    // them: past its room they pass unread, never another account's.
    for (const char* protocol : {"udp", "tcp"})
        script << "-A " << layout.inputChain() << " -p " << protocol
               << " --sport 53 -m conntrack --ctdir REPLY -m connmark --mark " << allow << dnsShare(protocol)
               << " -j " << layout.dnsChain() << "\n";
    for (unsigned slot = 1; slot <= Mark::dnsSlots; ++slot)
        script << "-A " << layout.dnsChain() << " -m connmark --mark "
               << marked(Mark::connectionSlot(slot), Mark::dnsSlotMask)
               << queueTarget(static_cast<std::uint16_t>(layout.dnsSlotQueue + slot - 1)) << "\n";
    script << "-A " << layout.dnsChain() << dnsQueue << "\n";
    // Its verdict taken off the packet, which goes on through the machine's
    // own rules (the end of a chain reached by goto returns to the hook's).
    // Every other packet leaves our rules with its mark as it came. Those a
    // verdict was just given for (a flow's first, which waited in the queue)
    // carry the connection's bits of ours instead, so that a machine's rules
    // that copy the mark between packets and connection (CONNMARK
    // --restore-mark in OUTPUT, --save-mark in POSTROUTING) save the verdict
    // along rather than wipe it; later packets bring it back themselves. We
    // never read them off a packet.
    script << "-A " << pass << " -j MARK --set-xmark " << marked(0, Mark::packetMask) << "\n";
    script << "-A " << pass << " -m conntrack --ctdir ORIGINAL -j CONNMARK --restore-mark --nfmask "
           << hex(Mark::connectionMask) << " --ctmask " << hex(Mark::connectionMask) << "\n";
    // No user over a share yet: the reader tells who is.
    queueRules(script, layout, NetfilterRules::QueueShares{});
    // Refuse at once instead of letting the application time out.
    script << "-A " << reject << " -p tcp -j REJECT --reject-with tcp-reset\n";
    script << "-A " << reject << " -j REJECT --reject-with "
           << (family == IpFamily::v4 ? "icmp-port-unreachable" : "icmp6-port-unreachable") << "\n";
    // First in line, so no earlier ACCEPT of the machine's hides a flow.
    script << "-I OUTPUT 1 -j " << layout.outputChain() << "\n";
    script << "-I INPUT 1 -j " << layout.inputChain() << "\n";
    script << "COMMIT\n";
    return script.str();
}

std::string NetfilterRules::queueScript(const RuleLayout& layout, const QueueShares& shares) {
    // Declared under --noflush, the chain is emptied and filled again in one
    // transaction: no packet finds it half written.
    std::ostringstream script;
    script << "*filter\n:" << layout.queueChain() << " - [0:0]\n";
    queueRules(script, layout, shares);
    script << "COMMIT\n";
    return script.str();
}

std::string NetfilterRules::removeScript(IpFamily, const RuleLayout& layout, std::string_view current) {
    std::ostringstream script;
    declareAndUnhook(script, layout, current);
    for (const auto& chain : ourChains(layout)) script << "-X " << chain << "\n";
    script << "COMMIT\n";
    return script.str();
}

bool NetfilterRules::installed(const RuleLayout& layout, std::string_view current) {
    bool output = false, input = false;
    for (const auto& rule : referencesToOurs(layout, current)) {
        if (rule == "OUTPUT -j " + layout.outputChain()) output = true;
        if (rule == "INPUT -j " + layout.inputChain()) input = true;
    }
    return output && input;
}

} // namespace tervanquil::netfilter
