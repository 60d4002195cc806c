// The file screens' one way to the program's file side: `FilesBackendIpc` maps each operation to
// one command and each event to one program event; `FilesBackendMock` (backend_mock.js) does the
// same inside the page with two fake disks. The page gets its one files backend from fabrica.js.
//
// Files dropped from the desktop: the page gets `File` objects, not paths. The drop event
// ("soltar") carries `preparar()`, which streams the files' bytes into the program's private
// staging folder (`ox_arquivo_depositar`, a few MiB a call) and resolves with the staged paths,
// ready for `enviar`. The page drag listeners (arrastos.js) are the same in both backends.
import { invoke, invokeBinario, listen } from '../core.js';
import { ouvirArrastos } from './arrastos.js';

const EVENTOS = { transferencia: 'ox:transferencia', atividade: 'ox:atividade-arquivos' };

// Bytes of a dropped file sent to the staging folder per call.
export const PEDACO_DEPOSITO = 4 * 1024 * 1024;

// Streams one dropped file into the staging folder; resolves with its staged path.
async function depositar(arquivo, sessionId) {
  const cabecalhos = (deslocamento, deposito) => ({
    'x-ox-sessao': sessionId,
    'x-ox-nome': encodeURIComponent(arquivo.name),
    'x-ox-tamanho': String(arquivo.size),
    'x-ox-deslocamento': String(deslocamento),
    ...(deposito ? { 'x-ox-deposito': deposito } : {}),
  });
  let deposito = null;
  let deslocamento = 0;
  for (;;) {
    const fim = Math.min(arquivo.size, deslocamento + PEDACO_DEPOSITO);
    const corpo = new Uint8Array(await arquivo.slice(deslocamento, fim).arrayBuffer());
    const r = await invokeBinario('ox_arquivo_depositar', corpo, cabecalhos(deslocamento, deposito));
    deposito = r.deposito;
    deslocamento = fim;
    if (r.caminho) return r.caminho;
    if (deslocamento >= arquivo.size) throw { codigo: 'interno' };
  }
}

export class FilesBackendIpc {
  constructor() {
    this.tipo = 'ipc';
    this.sessionId = null;
  }

  on(nome, f) {
    const evento = EVENTOS[nome];
    if (!evento) throw new Error(`evento desconhecido: ${nome}`);
    return listen(evento, f);
  }

  raizesLocais() { return invoke('ox_fs_raizes_locais'); }
  listarLocal(caminho, cursor = null) { return invoke('ox_fs_listar_local', { caminho, cursor }); }
  raizesRemotas() { return invoke('ox_fs_raizes_remotas'); }
  listarRemoto(caminho, cursor = null) { return invoke('ox_fs_listar_remoto', { caminho, cursor }); }
  escolherArquivos() { return invoke('ox_arquivo_escolher'); }
  enviar(caminhos, destinoRemoto) { return invoke('ox_arquivo_enviar', { caminhos, destinoRemoto: destinoRemoto ?? null }); }
  baixar(caminhosRemotos, destinoLocal) { return invoke('ox_arquivo_baixar', { caminhosRemotos, destinoLocal }); }
  // A transfer is named by its id and its session (ids repeat across sessions).
  cancelar(id, sessionId = null) { return invoke('ox_transferencia_cancelar', { id, sessionId }); }
  listarTransferencias() { return invoke('ox_transferencias_listar'); }
  abrirPasta(id, sessionId = null) { return invoke('ox_abrir_pasta', { id, sessionId }); }
  registro() { return invoke('ox_arquivos_registro'); }

  // The session whose partner receives dropped files (the staging folder belongs to it).
  definirSessao(sessionId) {
    this.sessionId = sessionId;
  }

  aoSoltarArquivos(f) {
    return ouvirArrastos(f, (arquivos) => ({
      caminhos: [],
      quantidade: arquivos.length,
      preparar: async () => {
        const caminhos = [];
        for (const a of arquivos) caminhos.push(await depositar(a, this.sessionId));
        return caminhos;
      },
    }));
  }
}
