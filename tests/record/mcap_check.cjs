// Reads an MCAP file with the MCAP project's own reader (@mcap/core) and
// decodes its messages from their schemas (@foxglove/rosmsg,
// @foxglove/rosmsg2-serialization): an independent check of the export.
// Validates every record and CRC (a pass of the stream reader), the data
// section and summary CRCs, the summary (statistics, chunk indexes, summary
// offsets), then prints every message in log time order through the index,
// one line each, for the test to compare with the recording.
//   node mcap_check.cjs FILE.mcap
"use strict";
const fs = require("fs");
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");
const { crc32 } = require("@foxglove/crc");

function fail(text) {
  throw new Error(text);
}

const hex = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("hex") || "-";
const ns = (t) => (BigInt(t.sec) * 1000000000n + BigInt(t.nanosec)).toString();

async function main() {
  const bytes = fs.readFileSync(process.argv[2]);
  const out = [];

  // Every record in file order, with the chunk CRCs checked.
  const stream = new McapStreamReader({ validateCrcs: true, includeChunks: true });
  stream.append(bytes);
  const seen = {};
  let dataEnd;
  const streamOrder = [];
  for (let record; (record = stream.nextRecord()) !== undefined; ) {
    seen[record.type] = (seen[record.type] || 0) + 1;
    if (record.type === "DataEnd") dataEnd = record;
    if (record.type === "Message") streamOrder.push(record.logTime);
  }
  if (!stream.done()) fail("the file does not end with a footer and magic");
  if (!dataEnd) fail("no data end record");

  const reader = await McapIndexedReader.Initialize({
    readable: {
      size: async () => BigInt(bytes.length),
      read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
    },
  });
  // The data section CRC covers the file up to the data end record.
  const dataCrc = crc32(bytes.subarray(0, Number(reader.dataEndOffset)));
  if (dataEnd.dataSectionCrc === 0 || dataEnd.dataSectionCrc !== dataCrc) fail("data section CRC mismatch");
  // The summary CRC: the summary up to the footer's CRC field.
  const footer = reader.footer;
  if (footer.summaryStart === 0n) fail("no summary");
  const summaryCrc = crc32(bytes.subarray(Number(footer.summaryStart), bytes.length - 8 - 4));
  if (footer.summaryCrc === 0 || footer.summaryCrc !== summaryCrc) fail("summary CRC mismatch");
  const stats = reader.statistics;
  if (!stats) fail("no statistics");
  const chunks = seen.Chunk || 0;
  if (reader.chunkIndexes.length !== chunks) fail(`${chunks} chunks but ${reader.chunkIndexes.length} chunk indexes`);
  for (const index of reader.chunkIndexes) {
    if (index.messageIndexOffsets.size === 0) fail("a chunk without message indexes");
  }
  for (const op of [0x03, 0x04, 0x08, 0x0b]) {
    if (chunks && !reader.summaryOffsetsByOpcode.has(op)) fail(`no summary offset for opcode ${op}`);
  }
  if (Number(stats.messageCount) !== streamOrder.length)
    fail(`statistics count ${stats.messageCount} messages, the file holds ${streamOrder.length}`);
  if (stats.chunkCount !== chunks) fail("statistics: wrong chunk count");
  out.push(
    `summary chunks=${chunks} messages=${stats.messageCount} channels=${reader.channelsById.size} ` +
      `schemas=${reader.schemasById.size} metadata=${reader.metadataIndexes.length}`,
  );

  const decoders = new Map();
  for (const [id, channel] of reader.channelsById) {
    const schema = reader.schemasById.get(channel.schemaId);
    if (!schema || schema.encoding !== "ros2msg" || channel.messageEncoding !== "cdr")
      fail(`channel ${channel.topic}: not ros2msg/cdr`);
    const text = new TextDecoder().decode(schema.data);
    decoders.set(id, { schema: schema.name, reader: new MessageReader(parse(text, { ros2: true })) });
    out.push(`channel ${channel.topic} ${schema.name}`);
  }
  let count = 0;
  let last = -1n;
  for await (const m of reader.readMessages({ validateCrcs: true })) {
    ++count;
    if (m.logTime < last) fail("messages out of log time order");
    last = m.logTime;
    if (m.publishTime !== m.logTime) fail("publish time differs from log time");
    const { schema, reader: decoder } = decoders.get(m.channelId);
    const topic = reader.channelsById.get(m.channelId).topic;
    const v = decoder.readMessage(m.data);
    const at = `${topic} ${m.logTime} ${m.sequence}`;
    switch (schema) {
      case "sensor_msgs/msg/Image":
        out.push(
          `image ${at} ${ns(v.header.stamp)} ${v.header.frame_id} ${v.width} ${v.height} ${v.encoding} ` +
            `${v.is_bigendian} ${v.step} ${hex(v.data)}`,
        );
        break;
      case "sensor_msgs/msg/CompressedImage":
        out.push(`jpeg ${at} ${ns(v.header.stamp)} ${v.header.frame_id} ${v.format} ${hex(v.data)}`);
        break;
      case "sensor_msgs/msg/CameraInfo":
        out.push(`info ${at} ${ns(v.header.stamp)} ${v.width} ${v.height} ${v.k.length} ${v.p.length}`);
        break;
      case "corvida_msgs/msg/FrameLoss":
        out.push(`loss ${at} ${ns(v.stamp)} ${v.cause} ${v.cause_code} ${v.count} ${v.before_frame}`);
        break;
      case "corvida_msgs/msg/FrameSet":
        out.push(
          `set ${at} ${ns(v.stamp)} ${v.number} ${v.skew_ns} ${v.topics.join(",")} ` +
            `${Array.from(v.frames).join(",")} ${v.stamps.map(ns).join(",")}`,
        );
        break;
      default:
        fail(`unknown schema ${schema}`);
    }
  }
  if (count !== streamOrder.length) fail(`the index finds ${count} of ${streamOrder.length} messages`);
  for await (const md of reader.readMetadata()) {
    for (const [key, value] of md.metadata) out.push(`metadata ${md.name} ${key} ${hex(Buffer.from(value))}`);
  }
  process.stdout.write(out.join("\n") + "\n");
}

main().catch((e) => {
  process.stdout.write(`error ${e.message}\n`);
  process.exit(1);
});
