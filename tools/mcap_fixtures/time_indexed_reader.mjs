// Times @mcap/core's indexed reader (McapIndexedReader.Initialize, which reads the same
// summary the agent reads) over every .mcap file of a folder; prints files per second.
// Usage: node time_indexed_reader.mjs DIR [ROUNDS]
import { McapIndexedReader } from "@mcap/core";
import { FileHandleReadable } from "@mcap/nodejs";
import { open, readdir } from "node:fs/promises";
import path from "node:path";

const dir = process.argv[2];
const rounds = Number(process.argv[3] ?? 3);
const files = (await readdir(dir)).filter((f) => f.endsWith(".mcap")).map((f) => path.join(dir, f));
let best = Infinity;
for (let round = 0; round < rounds; round++) {
  const start = process.hrtime.bigint();
  for (const file of files) {
    const handle = await open(file, "r");
    const reader = await McapIndexedReader.Initialize({ readable: new FileHandleReadable(handle) });
    if (!reader.statistics) throw new Error(`${file}: no statistics`);
    await handle.close();
  }
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
}
console.log(JSON.stringify({ reader: "@mcap/core McapIndexedReader", files: files.length, files_per_second: files.length / best }));
