// prismarine-nbt parsing the registry codec of the captured 1.20.1 Login
// packet: the comparison figure for bench/registry_bench.cpp.
// Run: node bench/nbt_prismarine.js   (from the repository root)
'use strict'
const path = require('path')
const fs = require('fs')
const e2e = path.join(__dirname, '..', 'tests', 'e2e', 'node_modules')
const nbt = require(path.join(e2e, 'prismarine-nbt'))

const raw = fs.readFileSync(path.join(e2e,
  'minecraft-packets/minecraft-packets/data/pc/1.20.1/from-server/login/1.raw'))

// Step over the packet id and the Login fields before the codec.
let p = 0
function varint () {
  let v = 0
  for (let shift = 0; shift <= 28; shift += 7) {
    const b = raw[p++]
    v |= (b & 0x7f) << shift
    if (!(b & 0x80)) break
  }
  return v
}
varint()
p += 7
for (let n = varint(); n > 0; n--) { const len = varint(); p += len }
const codec = raw.subarray(p)
console.log(`codec: ${nbt.protos.big.parsePacketBuffer("nbt", codec).metadata.size} bytes`)

function run (label, fn, seconds) {
  let iters = 0
  const start = process.hrtime.bigint()
  const end = start + BigInt(Math.round(seconds * 1e9))
  let now = start
  while (now < end) {
    for (let i = 0; i < 10; i++) fn()
    iters += 10
    now = process.hrtime.bigint()
  }
  const ns = Number(now - start) / iters
  console.log(`${label}: ${(ns / 1000).toFixed(1)} us/op (${iters} iterations)`)
}

run('warm-up', () => nbt.parseUncompressed(codec), 1)
run('prismarine-nbt parseUncompressed', () => nbt.parseUncompressed(codec), 3)
run('prismarine-nbt parseUncompressed + simplify', () => nbt.simplify(nbt.parseUncompressed(codec)), 3)
