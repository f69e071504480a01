'use strict';
// The KX wire, version 1, as docs/wire-protocol.md writes it down: subjects,
// payload text, file paths, stamps and ids. The client and the service of this
// folder spell the wire only through this file.
//
// Rule: a writer sends exactly what the document's tables list, in their order;
// a reader tolerates everything the document says a reader must (case of names
// and hex, empty and unknown entries, any order, extra stamps, bad UTF-8).

const crypto = require('crypto');

const PROTOCOL = '1';
const GS = '\x1d';

const SUBJECT = {
    requestAll: 'kx.req.*',
    queueGroup: 'kx.services',
    presenceClient: 'kx.presence.client',
    presenceOrigins: 'kx.presence.client.*',
    presenceService: 'kx.presence.service',
};

// What a service reads at most (bytes), and where it looks for the entries
// it copies into the answer to a request it does not read.
const MAX_REQUEST = 8192;
const PEEK_BYTES = 1024;

// One row per kind that a service answers: MsgType, request subject, the
// service name written as ToServiceID, whether the presence table is needed.
const KINDS = [
    { type: 'msgLogin', subject: 'kx.req.login', service: 'Login', lists: false },
    { type: 'msgUpdate', subject: 'kx.req.update', service: 'Update', lists: false },
    { type: 'msgClientList', subject: 'kx.req.clientlist', service: 'ClientList', lists: true },
    { type: 'msgServiceList', subject: 'kx.req.servicelist', service: 'ServiceList', lists: true },
];

// Names and status words compare without regard to ASCII case only: no
// Unicode folding ("İ" must stay itself).
function asciiLower(s) {
    return s.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
}

function sameWord(a, b) {
    return a !== undefined && b !== undefined && asciiLower(a) === asciiLower(b);
}

function kindByType(type) {
    return type === undefined ? undefined : KINDS.find((k) => sameWord(k.type, type));
}

// The kind whose request subject this is, or undefined.
function kindBySubject(subject) {
    return KINDS.find((k) => k.subject === subject);
}

// Bytes to text, by the one rule of the document: a lead byte and the
// continuation bytes that follow it, up to the count it announces, are one
// character or one U+FFFD (fewer than announced, overlong, a surrogate, above
// U+10FFFF); any other byte that starts nothing is one U+FFFD; a BOM is kept.
// (TextDecoder drops a leading BOM and splits some broken sequences apart.)
function decodeUtf8(bytes) {
    let out = '';
    let i = 0;
    while (i < bytes.length) {
        const b = bytes[i++];
        if (b < 0x80) {
            out += String.fromCharCode(b);
            continue;
        }
        let more;
        let cp;
        let min;
        if ((b & 0xe0) === 0xc0) (more = 1), (cp = b & 0x1f), (min = 0x80);
        else if ((b & 0xf0) === 0xe0) (more = 2), (cp = b & 0x0f), (min = 0x800);
        else if ((b & 0xf8) === 0xf0) (more = 3), (cp = b & 0x07), (min = 0x10000);
        else {
            out += '\ufffd';
            continue;
        }
        let ok = true;
        for (let k = 0; k < more; ++k) {
            if (i >= bytes.length || (bytes[i] & 0xc0) !== 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (bytes[i++] & 0x3f);
        }
        if (!ok || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) out += '\ufffd';
        else out += String.fromCodePoint(cp);
    }
    return out;
}

// The value of the first entry named name that stands whole in the first
// PEEK_BYTES of a payload's bytes, or '' (for a request too large to read).
function peekEntry(bytes, name) {
    const window = bytes.subarray(0, PEEK_BYTES);
    let at = 0;
    while (at <= window.length) {
        let end = at;
        while (end < window.length && window[end] !== 0x1d && window[end] !== 0x0d && window[end] !== 0x0a) ++end;
        const entry = window.subarray(at, end);
        const eq = entry.indexOf(0x3d);
        if (eq >= 0 && sameWord(Buffer.from(entry.subarray(0, eq)).toString('latin1'), name)) {
            if (end === window.length && window.length < bytes.length) return ''; // cut off by the window
            return decodeUtf8(entry.subarray(eq + 1));
        }
        at = end + 1;
    }
    return '';
}

// Reads a payload: entries split at GS, CR and LF; an empty entry or one
// without "=" passed over; the first "=" splits; the first entry of a name
// wins. get() compares names without regard to ASCII case.
class TPayload {
    constructor(text) {
        this.FEntries = new Map();
        for (const entry of text.split(/[\x1d\r\n]/)) {
            const eq = entry.indexOf('=');
            if (eq < 0) continue;
            const key = asciiLower(entry.slice(0, eq));
            if (!this.FEntries.has(key)) this.FEntries.set(key, entry.slice(eq + 1));
        }
    }
    static fromBytes(bytes) {
        return new TPayload(decodeUtf8(bytes));
    }
    get(name) {
        return this.FEntries.get(asciiLower(name));
    }
    has(name) {
        return this.FEntries.has(asciiLower(name));
    }
}

// Writes a payload from [name, value] pairs, in the order given. A value may
// not hold GS, CR or LF: a caller that has one is at fault, so it throws.
function writePayload(pairs) {
    return pairs
        .map(([name, value]) => {
            const v = String(value);
            if (/[\x1d\r\n=]/.test(name) || /[\x1d\r\n]/.test(v))
                throw new Error(`KX wire: "${name}" cannot be written as it stands`);
            return `${name}=${v}`;
        })
        .join(GS);
}

// File paths: GS, CR, LF and "%" travel as %1D, %0D, %0A, %25; a reader turns
// the four codes back in either case of hex and leaves any other "%".
function escapePath(path) {
    return path.replace(/[%\x1d\r\n]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
}

function unescapePath(text) {
    return text.replace(/%(1d|0d|0a|25)/gi, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
}

// Stamps: UTC, six digits of fraction, "Z". Microseconds come as a BigInt.
function stampOfMicros(us) {
    const ms = us / 1000n - (us % 1000n < 0n ? 1n : 0n);
    const micros = ((us % 1000000n) + 1000000n) % 1000000n;
    const iso = new Date(Number(ms)).toISOString();
    return iso.slice(0, 19) + '.' + micros.toString().padStart(6, '0') + 'Z';
}

function nowMicros() {
    return BigInt(Math.floor((performance.timeOrigin + performance.now()) * 1000));
}

function stampNow() {
    return stampOfMicros(nowMicros());
}

const STAMP_RE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z$/;

// Ids: a client id is a GUID in braces, upper-case hex; its subject token is
// its ASCII letters and digits.
function newClientId() {
    return '{' + crypto.randomUUID().toUpperCase() + '}';
}

function subjectToken(text) {
    return (text || '').replace(/[^A-Za-z0-9]/g, '');
}

function replyPrefix(clientId, user) {
    const u = subjectToken(user);
    return u ? `kx.reply.${u}.${subjectToken(clientId)}` : `kx.reply.${subjectToken(clientId)}`;
}

// The protocol version a request names: absent or empty reads as 1; anything
// that is no whole number in decimal digits is returned as it came.
function requestProtocol(payload) {
    const v = payload.get('Protocol');
    if (v === undefined || v === '') return '1';
    return /^[0-9]{1,9}$/.test(v) ? String(Number(v)) : v;
}

module.exports = {
    PROTOCOL,
    GS,
    SUBJECT,
    KINDS,
    STAMP_RE,
    asciiLower,
    sameWord,
    kindByType,
    kindBySubject,
    MAX_REQUEST,
    PEEK_BYTES,
    peekEntry,
    decodeUtf8,
    TPayload,
    writePayload,
    escapePath,
    unescapePath,
    stampOfMicros,
    stampNow,
    nowMicros,
    newClientId,
    subjectToken,
    replyPrefix,
    requestProtocol,
};
