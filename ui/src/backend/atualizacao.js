// The update backend: the update notice and dialog's one way to the program's updater. The IPC
// variant maps `observar`, `baixar` and `instalar` to the program's events and commands; the
// demonstration variant plays the same roles inside the page (scenario in the address parameter
// `atualizacao`, every delay shortened tenfold with `rapido`).
import { emShell, invoke, ouvir } from '../core.js';
import { usarMock } from './sessao.js';

export class AtualizacaoIpc {
  constructor() {
    this.tipo = 'ipc';
  }

  // The event first, then the pending update, so an update found in between is not missed.
  observar(f) {
    try {
      const fim = ouvir('ox:atualizacao', f);
      let ativo = true;
      fim.pronto
        .then(() => emShell())
        .then((dentro) => (dentro && ativo ? invoke('ox_atualizacao_pendente') : null))
        .then((u) => {
          if (u && ativo) f(u);
        }, () => {});
      return () => {
        ativo = false;
        fim();
      };
    } catch {
      return () => {};
    }
  }

  async baixar(aoProgresso) {
    const fim = ouvir('ox:atualizacao-progresso', aoProgresso);
    try {
      await fim.pronto;
      await invoke('ox_atualizacao_baixar');
    } finally {
      fim();
    }
  }

  instalar() {
    return invoke('ox_atualizacao_instalar');
  }
}

const NOTAS = [
  '• Transferência de arquivos mais rápida em redes lentas.',
  '• Aviso ao receber programas e scripts.',
  '• Correções de estabilidade na reconexão.',
].join('\n');
const TOTAL = 39845888;

export class AtualizacaoMock {
  constructor(parametros = new URLSearchParams(location.search)) {
    this.tipo = 'mock';
    this.cenario = parametros.get('atualizacao') || '';
    this.fator = parametros.get('rapido') ? 0.1 : 1;
    // `semTotal=1`: the download reports no size, as a program answer without a length does.
    this.semTotal = parametros.get('semTotal') === '1';
  }

  esperar(ms) {
    return new Promise((r) => setTimeout(r, ms * this.fator));
  }

  registro() {
    return { versao: '0.2.0', versaoAtual: '0.2.11', notas: NOTAS, baixada: this.cenario === 'baixada' };
  }

  observar(f) {
    if (!this.cenario) return () => {};
    const id = setTimeout(() => f(this.registro()), 300 * this.fator);
    return () => clearTimeout(id);
  }

  async baixar(aoProgresso) {
    if (this.cenario === 'sessao') {
      await this.esperar(400);
      throw { codigo: 'sessao_em_andamento' };
    }
    let baixado = 0;
    for (let i = 1; i <= 12; i++) {
      await this.esperar(300);
      baixado = Math.min(TOTAL, Math.round((TOTAL * i) / 12));
      aoProgresso({ baixado, total: this.semTotal ? null : TOTAL });
      if (this.cenario === 'erro' && baixado > TOTAL / 2) throw { codigo: 'interno' };
    }
  }

  async instalar() {
    await this.esperar(400);
    if (this.cenario === 'sessao') throw { codigo: 'sessao_em_andamento' };
    if (this.cenario === 'erro-instalar') throw { codigo: 'interno' };
  }
}

export async function criarBackendAtualizacao(parametros = new URLSearchParams(location.search)) {
  return (await usarMock(parametros)) ? new AtualizacaoMock(parametros) : new AtualizacaoIpc();
}
