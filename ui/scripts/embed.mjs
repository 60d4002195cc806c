// Turns the built UI folder into the program's embedded asset table: every file Brotli-
// compressed, plus the SHA-256 hash of every script module for the pages' policy.
//
//   node scripts/embed.mjs <built folder> <output .cpp>
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { brotliCompressSync, brotliDecompressSync, constants } from 'node:zlib';

const [pasta, saida] = process.argv.slice(2);
if (!pasta || !saida) {
  console.error('uso: embed.mjs <pasta> <saida.cpp>');
  process.exit(2);
}

function arquivos(dir) {
  return readdirSync(dir).flatMap((nome) => {
    const p = join(dir, nome);
    return statSync(p).isDirectory() ? arquivos(p) : [p];
  });
}

const lista = arquivos(pasta)
  .map((p) => ({ p, caminho: '/' + relative(pasta, p).split(sep).join('/') }))
  .sort((a, b) => (a.caminho < b.caminho ? -1 : 1));

if (!lista.some((a) => a.caminho === '/index.html')) {
  console.error('embed.mjs: a pasta não tem index.html');
  process.exit(1);
}

const hashes = [];
const dados = [];
const entradas = [];
for (const [i, { p, caminho }] of lista.entries()) {
  const bruto = readFileSync(p);
  const comprimido = brotliCompressSync(bruto, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bruto.length },
  });
  if (!brotliDecompressSync(comprimido).equals(bruto)) {
    console.error(`embed.mjs: falha ao conferir ${caminho}`);
    process.exit(1);
  }
  if (caminho.endsWith('.js')) hashes.push(`'sha256-${createHash('sha256').update(bruto).digest('base64')}'`);
  const bytes = Array.from(comprimido, (b) => b.toString()).join(',');
  dados.push(`alignas(16) const unsigned char d${i}[] = {${bytes}};`);
  entradas.push(`      {${JSON.stringify(caminho)}, std::string_view(reinterpret_cast<const char*>(d${i}), sizeof d${i})},`);
}
hashes.sort();
const paginas = lista.filter((a) => a.caminho.endsWith('.html')).map((a) => `    {${JSON.stringify(a.caminho)}, {}, {}},`);

const cpp = `// Generated from the built UI by ui/scripts/embed.mjs. Do not edit.
#include "ui/assets.h"

namespace ondix::ui {
namespace {
${dados.join('\n')}
const std::string_view kScriptHashes[] = {
${hashes.map((h) => `    ${JSON.stringify(h)},`).join('\n')}
};
const shell::PageHashes kPages[] = {
${paginas.join('\n')}
};
}  // namespace

const shell::AssetTable& asset_table() {
  static const shell::Asset assets[] = {
${entradas.join('\n')}
  };
  static const shell::AssetTable table{assets, kScriptHashes, kPages};
  return table;
}

}  // namespace ondix::ui
`;
writeFileSync(saida, cpp);
