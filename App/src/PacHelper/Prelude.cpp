#include "PacHelper.hpp"

namespace tervanquil::PacHelper {

// The functions a proxy auto-configuration script may call, as the PAC
// convention defines them. dnsResolve and myIpAddress are native (they answer
// from the request); the clock is the request's, so a range check sees the
// moment the application asked at. Host names compare without regard to case,
// as names do.
const char* const prelude = R"JS(
(function (global) {
  var days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
  var now = global.__pacNow;
  delete global.__pacNow;

  function ipv4(text) {
    var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text));
    if (!m) return null;
    var n = 0;
    for (var i = 1; i <= 4; i++) {
      var b = parseInt(m[i], 10);
      if (b > 255) return null;
      n = n * 256 + b;
    }
    return n;
  }

  // Inclusive range that may wrap around (FRI..MON, DEC..JAN, 22h..6h).
  function within(v, lo, hi) { return lo <= hi ? (lo <= v && v <= hi) : (v >= lo || v <= hi); }

  function splitGMT(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && String(list[list.length - 1]).toUpperCase() === 'GMT';
    if (gmt) list.pop();
    return { list: list, gmt: gmt, date: new Date(now()) };
  }

  global.isPlainHostName = function (host) {
    host = String(host);
    return host.indexOf('.') < 0 && host.indexOf(':') < 0;
  };

  global.dnsDomainIs = function (host, domain) {
    host = String(host).toLowerCase();
    domain = String(domain).toLowerCase();
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
  };

  // "www" matches "www.example.com"; a name with a domain must match whole.
  global.localHostOrDomainIs = function (host, hostdom) {
    host = String(host).toLowerCase();
    hostdom = String(hostdom).toLowerCase();
    return host === hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0);
  };

  global.isResolvable = function (host) { return dnsResolve(host) !== null; };

  global.isInNet = function (host, pattern, mask) {
    var address = ipv4(host);
    if (address === null) {
      var resolved = dnsResolve(host);
      address = resolved === null ? null : ipv4(resolved);
    }
    var p = ipv4(pattern), m = ipv4(mask);
    if (address === null || p === null || m === null) return false;
    return ((address & m) >>> 0) === ((p & m) >>> 0);
  };

  global.dnsDomainLevels = function (host) { return String(host).split('.').length - 1; };

  // A shell pattern: * and ? are wild, every other character stands for itself.
  global.shExpMatch = function (str, shexp) {
    var source = '';
    shexp = String(shexp);
    for (var i = 0; i < shexp.length; i++) {
      var c = shexp.charAt(i);
      if (c === '*') source += '[\\s\\S]*';
      else if (c === '?') source += '[\\s\\S]';
      else if ('\\^$.|+()[]{}/'.indexOf(c) >= 0) source += '\\' + c;
      else source += c;
    }
    return new RegExp('^' + source + '$').test(String(str));
  };

  global.weekdayRange = function () {
    var a = splitGMT(arguments);
    if (a.list.length < 1 || a.list.length > 2) return false;
    var first = days.indexOf(String(a.list[0]).toUpperCase());
    var last = a.list.length === 2 ? days.indexOf(String(a.list[1]).toUpperCase()) : first;
    if (first < 0 || last < 0) return false;
    return within(a.gmt ? a.date.getUTCDay() : a.date.getDay(), first, last);
  };

  // Days (1-31), months (JAN-DEC) and years (four digits), in that order,
  // each kind at most once; nothing for anything else.
  function dateParts(list) {
    var parts = {}, order = 0;
    for (var i = 0; i < list.length; i++) {
      var v = list[i], kind, value;
      var month = typeof v === 'string' ? months.indexOf(v.toUpperCase()) : -1;
      if (month >= 0) { kind = 2; value = month; }
      else if (typeof v === 'number' && v % 1 === 0 && v >= 1 && v <= 31) { kind = 1; value = v; }
      else if (typeof v === 'number' && v % 1 === 0 && v >= 1000) { kind = 3; value = v; }
      else return null;
      if (kind <= order) return null;
      order = kind;
      parts[kind] = value;
    }
    return parts;
  }

  function dateKey(parts) {
    return (parts[3] || 0) * 10000 + (parts[2] !== undefined ? parts[2] : 0) * 100 + (parts[1] || 0);
  }

  global.dateRange = function () {
    var a = splitGMT(arguments), n = a.list.length;
    if (n < 1 || n > 6 || (n > 1 && n % 2 === 1)) return false;
    var d = a.date;
    var today = { 1: a.gmt ? d.getUTCDate() : d.getDate(), 2: a.gmt ? d.getUTCMonth() : d.getMonth(),
                  3: a.gmt ? d.getUTCFullYear() : d.getFullYear() };
    var lo = dateParts(n === 1 ? a.list : a.list.slice(0, n / 2));
    var hi = n === 1 ? lo : dateParts(a.list.slice(n / 2));
    if (lo === null || hi === null) return false;
    var here = {};
    for (var k in lo) {
      if (!(k in hi)) return false;
      here[k] = today[k];
    }
    for (var j in hi) if (!(j in lo)) return false;
    var from = dateKey(lo), to = dateKey(hi), v = dateKey(here);
    // A span of years cannot wrap around.
    if (3 in lo) return from <= v && v <= to;
    return within(v, from, to);
  };

  // timeRange(h), (h1, h2) from h1:00 until h2:00, (h1, m1, h2, m2) and
  // (h1, m1, s1, h2, m2, s2) up to and including the end.
  global.timeRange = function () {
    var a = splitGMT(arguments), v = a.list, n = v.length, d = a.date;
    for (var i = 0; i < n; i++) if (typeof v[i] !== 'number' || v[i] % 1 !== 0 || v[i] < 0) return false;
    var h = a.gmt ? d.getUTCHours() : d.getHours();
    var s = h * 3600 + (a.gmt ? d.getUTCMinutes() : d.getMinutes()) * 60 + (a.gmt ? d.getUTCSeconds() : d.getSeconds());
    if (n === 1) return h === v[0];
    if (n === 2) return v[0] === v[1] ? h === v[0] : within(s, v[0] * 3600, v[1] * 3600 - 1);
    if (n === 4) return within(s, v[0] * 3600 + v[1] * 60, v[2] * 3600 + v[3] * 60);
    if (n === 6) return within(s, v[0] * 3600 + v[1] * 60 + v[2], v[3] * 3600 + v[4] * 60 + v[5]);
    return false;
  };
})(this);
)JS";

} // namespace tervanquil::PacHelper
