// Runs the page script's parameter encoder over test input.
// Usage: node encode_harness.js <ajax.js> <input> <output>
// Input: one text per line, as hexadecimal UTF-16 code units separated by blanks.
// Output: the encoded form of each text, one per line.
'use strict';
const fs = require('fs');
const [script, input, output] = process.argv.slice(2);
const page = require(script);
const lines = fs.readFileSync(input, 'ascii').split('\n');
lines.pop();  // the text after the last line break
const encoded = lines.map((line) => {
  const units = line.split(' ').filter((u) => u !== '').map((u) => parseInt(u, 16));
  return page.encodeParam(String.fromCharCode(...units));
});
fs.writeFileSync(output, encoded.map((e) => e + '\n').join(''), 'ascii');
