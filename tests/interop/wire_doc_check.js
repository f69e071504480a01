#!/usr/bin/env node
'use strict';
// Checks the worked examples of docs/wire-protocol.md: each payload shown
// after "N bytes:" has N bytes, each hex dump is the dump of its payload, and
// the hashes of the update example are those of the file contents it names.
//   node wire_doc_check.js docs/wire-protocol.md
// Prints one line per mismatch and exits 1 when there is any.

const fs = require('fs');
const crypto = require('crypto');

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n');
const failures = [];
const payloads = [];

// The lines between the fence that opens after line aFrom and its close.
function block(aFrom) {
    let open = aFrom + 1;
    while (lines[open].trim() !== '```') ++open;
    let close = open + 1;
    while (lines[close] !== '```') ++close;
    return { body: lines.slice(open + 1, close), close };
}

function dump(bytes) {
    const out = [];
    for (let at = 0; at < bytes.length; at += 16) {
        const chunk = [...bytes.subarray(at, at + 16)];
        const hex = chunk.map((b) => b.toString(16).padStart(2, '0')).join(' ');
        const text = chunk.map((b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
        out.push(`${at.toString(16).padStart(4, '0')}  ${hex.padEnd(47)}  ${text}`.trimEnd());
    }
    return out;
}

for (let i = 0; i < lines.length; ++i) {
    const m = /(\d+) bytes:$/.exec(lines[i]);
    if (!m) continue;
    const { body, close } = block(i);
    const text = body.map((l) => (l.endsWith('\u241d') ? l.slice(0, -1) + '\x1d' : l)).join('');
    const bytes = Buffer.from(text, 'utf8');
    payloads.push(text);
    if (bytes.length !== Number(m[1])) failures.push(`line ${i + 1}: says ${m[1]} bytes, the payload has ${bytes.length}`);
    let next = close + 1;
    while (next < lines.length && lines[next].trim() === '') ++next;
    if (next < lines.length && lines[next].startsWith('In hex')) {
        const shown = block(next).body.map((l) => l.trimEnd());
        if (shown.join('\n') !== dump(bytes).join('\n')) failures.push(`line ${next + 1}: the hex dump is not that of the payload`);
    }
    i = close;
}
for (const content of ['test', 'hello']) {
    const hash = crypto.createHash('sha256').update(content).digest('hex');
    if (!payloads.some((p) => p.includes(hash))) failures.push(`no example holds the SHA-256 of "${content}" (${hash})`);
}
if (payloads.length < 14) failures.push(`only ${payloads.length} payloads found`);
for (const f of failures) process.stdout.write(`FAIL: ${f}\n`);
process.stdout.write(`wire document: ${payloads.length} payloads, ${failures.length} failed\n`);
process.exit(failures.length ? 1 : 0);
