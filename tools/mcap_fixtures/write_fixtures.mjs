// Writes the MCAP test recordings with @mcap/core and, beside each, NAME.mcap.expected.json:
// the summary that @mcap/core's own indexed reader reports for it (times, channel count,
// topics sorted by name bytes, schema data in base64), or the error the agent must give
// when the file has no statistics or is still being written.
// Usage: node write_fixtures.mjs OUTPUT_DIR
import { McapIndexedReader, McapWriter } from "@mcap/core";
import { FileHandleReadable, FileHandleWritable } from "@mcap/nodejs";
import lz4 from "lz4js";
import { execFileSync } from "node:child_process";
import { open, writeFile, truncate, copyFile } from "node:fs/promises";
import path from "node:path";

const outDir = process.argv[2];
if (!outDir) {
  console.error("usage: node write_fixtures.mjs OUTPUT_DIR");
  process.exit(2);
}
const enc = new TextEncoder();
const T0 = 1700000000123456789n;

const compressors = {
  // Debian's zstd command line tool; its frames are what any zstd encoder writes.
  zstd: (data) => ({
    compression: "zstd",
    compressedData: new Uint8Array(execFileSync("zstd", ["-q", "-c", "-3"], { input: data })),
  }),
  lz4: (data) => ({ compression: "lz4", compressedData: Uint8Array.from(lz4.compress(data)) }),
  none: undefined,
};

// Registers the schemas and channels of a typical robot recording: a schema shared by two
// channels, a binary schema, a channel without schema and two topics that differ in case.
async function registerTopics(writer) {
  const imu = await writer.registerSchema({
    name: "sensors.Imu",
    encoding: "jsonschema",
    data: enc.encode(JSON.stringify({ type: "object", properties: { ax: { type: "number" } } })),
  });
  const image = await writer.registerSchema({
    name: "sensors.Image",
    encoding: "protobuf",
    data: Uint8Array.from([0x0a, 0x00, 0xff, 0x80, 0x12, 0x07, 0x0d, 0x0a, 0x89]),
  });
  const empty = await writer.registerSchema({ name: "Empty", encoding: "jsonschema", data: new Uint8Array() });
  const meta = new Map([["callerid", "/driver"]]);
  return [
    await writer.registerChannel({ topic: "/imu", schemaId: imu, messageEncoding: "json", metadata: meta }),
    await writer.registerChannel({ topic: "/imu_rear", schemaId: imu, messageEncoding: "json", metadata: new Map() }),
    await writer.registerChannel({ topic: "/camera/image", schemaId: image, messageEncoding: "protobuf", metadata: new Map() }),
    await writer.registerChannel({ topic: "/raw", schemaId: 0, messageEncoding: "cbor", metadata: new Map() }),
    await writer.registerChannel({ topic: "/alpha", schemaId: empty, messageEncoding: "json", metadata: new Map() }),
    await writer.registerChannel({ topic: "/Zeta", schemaId: 0, messageEncoding: "", metadata: new Map() }),
  ];
}

async function writeRecording(file, options, { messages = 200, extras = true } = {}) {
  const handle = await open(file, "w");
  const writer = new McapWriter({ writable: new FileHandleWritable(handle), ...options });
  await writer.start({ profile: "", library: "tarnwick fixtures" });
  const channels = await registerTopics(writer);
  if (extras) {
    await writer.addMetadata({ name: "robot", metadata: new Map([["serial", "R2-0042"]]) });
    await writer.addAttachment({
      name: "calibration.yaml",
      logTime: T0,
      createTime: T0,
      mediaType: "application/yaml",
      data: enc.encode("fx: 512.5\nfy: 511.0\n"),
    });
  }
  for (let i = 0; i < messages; i++) {
    const channelId = channels[i % channels.length];
    const logTime = T0 + BigInt(i) * 10_000_000n + BigInt(i % 7);
    await writer.addMessage({
      channelId,
      sequence: i,
      logTime,
      publishTime: logTime,
      data: enc.encode(JSON.stringify({ ax: i * 0.5, pad: "x".repeat(40 + (i % 13)) })),
    });
  }
  await writer.end();
  await handle.close();
}

function toBase64(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("base64");
}

// What @mcap/core's indexed reader says about the file, in the summarize tool's form.
async function readerSummary(file) {
  const handle = await open(file, "r");
  try {
    const reader = await McapIndexedReader.Initialize({ readable: new FileHandleReadable(handle) });
    if (!reader.statistics) return { readerSaysNoStatistics: true };
    const topics = [];
    for (const channel of reader.channelsById.values()) {
      const schema = reader.schemasById.get(channel.schemaId);
      topics.push({
        name: channel.topic,
        messageEncoding: channel.messageEncoding,
        schemaEncoding: schema ? schema.encoding : "",
        schemaName: schema ? schema.name : "",
        schemaData: schema ? toBase64(schema.data) : "",
      });
    }
    topics.sort((a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)));
    return {
      summary: {
        messageStartTime: reader.statistics.messageStartTime,
        messageEndTime: reader.statistics.messageEndTime,
        channelCount: reader.statistics.channelCount,
        topics,
      },
    };
  } catch (err) {
    return { readerError: String(err.message ?? err) };
  } finally {
    await handle.close();
  }
}

// JSON with bigints written as plain numbers.
function stringify(value) {
  return JSON.stringify(value, (_, v) => (typeof v === "bigint" ? `@big:${v}` : v), 2).replace(
    /"@big:(\d+)"/g,
    "$1",
  );
}

async function writeExpected(name, expected) {
  await writeFile(path.join(outDir, `${name}.mcap.expected.json`), stringify(expected) + "\n");
}

// A complete file: the expectation is exactly what the reader reports.
async function complete(name, options, shape) {
  const file = path.join(outDir, `${name}.mcap`);
  await writeRecording(file, options, shape);
  const result = await readerSummary(file);
  if (!result.summary) throw new Error(`${name}: reader did not summarize: ${stringify(result)}`);
  await writeExpected(name, result);
}

// A complete file without statistics: the reader confirms there are none.
async function withoutStatistics(name, options) {
  const file = path.join(outDir, `${name}.mcap`);
  await writeRecording(file, options);
  const result = await readerSummary(file);
  if (result.summary) throw new Error(`${name}: reader found statistics`);
  await writeExpected(name, { error: "input contains no statistics", reader: result });
}

await complete("zstd_chunks", { compressChunk: compressors.zstd, chunkSize: 4096 });
await complete("lz4_chunks", { compressChunk: compressors.lz4, chunkSize: 4096 });
await complete("uncompressed_chunks", { chunkSize: 4096 });
await complete("unchunked", { useChunks: false });
await complete("no_messages", { compressChunk: compressors.zstd }, { messages: 0, extras: false });
await complete("no_summary_offsets", { compressChunk: compressors.lz4, useSummaryOffsets: false });
await withoutStatistics("no_statistics", { compressChunk: compressors.zstd, useStatistics: false });
await withoutStatistics("no_summary", {
  compressChunk: compressors.zstd,
  useStatistics: false,
  useSummaryOffsets: false,
  repeatSchemas: false,
  repeatChannels: false,
  useAttachmentIndex: false,
  useMetadataIndex: false,
  useChunkIndex: false,
  useMessageIndex: false,
});

// A recording still being written: a complete file cut where its data section ends.
{
  const done = path.join(outDir, "in_progress.full.tmp");
  await writeRecording(done, { compressChunk: compressors.zstd, chunkSize: 4096 });
  const handle = await open(done, "r");
  const reader = await McapIndexedReader.Initialize({ readable: new FileHandleReadable(handle) });
  const cut = Number(reader.dataEndOffset);
  await handle.close();
  const file = path.join(outDir, "in_progress.mcap");
  await copyFile(done, file);
  await truncate(file, cut);
  const { rm } = await import("node:fs/promises");
  await rm(done);
  const result = await readerSummary(file);
  if (result.summary) throw new Error("in_progress: reader summarized a cut file");
  await writeExpected("in_progress", { error: "invalid trailing magic bytes", reader: result });
}
