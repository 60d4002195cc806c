// The demonstration recording backend: the recordings folder is kept in the page (names and
// byte counts), with the program's answers and error codes. `window.oxGravacao` steers it for
// demonstrations and tests: the next start, chunk or finish can fail with a code ("disco_cheio" on
// a chunk stays, as the program's full disk does), and chunk answers can be held and released.
// With `rapido`, every delay is a tenth.
import { agruparId } from '../textos.js';

const ATRASOS = { armar: 10, iniciar: 120, bloco: 20, finalizar: 400, descartar: 40, mostrar: 30 };
const DATA_HORA = /^\d{4}-\d{2}-\d{2} \d{2}h\d{2}$/;

export class RecordingBackendMock {
  constructor(parametros = new URLSearchParams(location.search)) {
    this.tipo = 'mock';
    this.escala = parametros.get('rapido') ? 0.1 : 1;
    this.proximoId = 0;
    this.ativa = null;
    this.salvas = new Map();
    this.mostradas = [];
    this.roteiro = { iniciar: null, bloco: null, finalizar: null };
    this.segurando = null;
    window.oxGravacao = {
      // codigo for the next call of `op` ("iniciar", "bloco" or "finalizar").
      falhar: (op, codigo) => { this.roteiro[op] = codigo; },
      segurarBlocos: () => { this.segurando ??= []; },
      soltarBlocos: () => this.soltar(),
      estado: () => ({
        ativa: this.ativa && { id: this.ativa.id, nome: this.ativa.nome, bytes: this.ativa.bytes, blocos: this.ativa.blocos },
        salvas: [...this.salvas.entries()].map(([nome, bytes]) => ({ nome, bytes })),
        mostradas: [...this.mostradas],
        segurados: this.segurando?.length ?? 0,
      }),
      mock: this,
    };
  }

  responder(op, f) {
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          resolve(f());
        } catch (e) {
          reject(e);
        }
      }, ATRASOS[op] * this.escala);
    });
  }

  roteirizada(op) {
    const codigo = this.roteiro[op];
    this.roteiro[op] = null;
    if (codigo) throw { codigo };
  }

  soltar() {
    const lista = this.segurando ?? [];
    this.segurando = null;
    for (const f of lista) f();
  }

  nomeLivre(base, extensao) {
    for (let n = 0; ; n++) {
      const nome = n === 0 ? `${base}.${extensao}` : `${base} (${n}).${extensao}`;
      if (!this.salvas.has(nome)) return nome;
    }
  }

  armarMicrofone() { return this.responder('armar', () => null); }

  iniciar({ sessionId, parceiro, dataHora, extensao } = {}) {
    return this.responder('iniciar', () => {
      if (typeof sessionId !== 'string' || !sessionId) throw { codigo: 'sem_sessao' };
      if (!['mp4', 'webm'].includes(extensao) || !DATA_HORA.test(dataHora ?? '')
        || !Number.isInteger(parceiro) || parceiro < 0 || parceiro >= 1e9) throw { codigo: 'invalido' };
      this.roteirizada('iniciar');
      // A running recording is finished first, as the program does.
      if (this.ativa?.bytes > 0) this.salvas.set(this.ativa.nome, this.ativa.bytes);
      this.proximoId += 1;
      const base = `Sessão ${agruparId(String(parceiro).padStart(9, '0'))} - ${dataHora}`;
      this.ativa = { id: this.proximoId, nome: this.nomeLivre(base, extensao), bytes: 0, blocos: 0, cheio: false };
      return this.ativa.id;
    });
  }

  bloco(id, bytes) {
    const tamanho = bytes?.byteLength ?? 0;
    const responder = () => this.responder('bloco', () => {
      const a = this.ativa;
      if (!a || a.id !== id) throw { codigo: 'sem_gravacao' };
      if (a.cheio) throw { codigo: 'disco_cheio' };
      try {
        this.roteirizada('bloco');
      } catch (e) {
        if (e.codigo === 'disco_cheio') a.cheio = true;
        throw e;
      }
      a.bytes += tamanho;
      a.blocos += 1;
      return null;
    });
    if (!this.segurando) return responder();
    return new Promise((resolve) => this.segurando.push(resolve)).then(responder);
  }

  finalizar(id) {
    return this.responder('finalizar', () => {
      const a = this.ativa;
      if (!a || a.id !== id) throw { codigo: 'sem_gravacao' };
      this.ativa = null;
      this.roteirizada('finalizar');
      if (a.bytes === 0) throw { codigo: 'vazia' };
      this.salvas.set(a.nome, a.bytes);
      return a.nome;
    });
  }

  descartar(id) {
    return this.responder('descartar', () => {
      if (this.ativa?.id === id) this.ativa = null;
      return null;
    });
  }

  mostrar(nome) {
    return this.responder('mostrar', () => {
      if (!this.salvas.has(nome)) throw { codigo: 'sem_gravacao' };
      this.mostradas.push(nome);
      return null;
    });
  }
}
