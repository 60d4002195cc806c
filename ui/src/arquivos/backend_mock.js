// The demonstration files backend: two fake disks (this computer's and the partner's) and
// transfers simulated in the page, with the same operations, events and payloads as the
// program's. Names that steer the script: "grande" fails with too_large, "bloqueado" with
// access_denied, "corrompido" fails the check after "verificando". With `rapido`, every delay is
// a tenth.
import { ouvirArrastos } from './arrastos.js';

const MIB = 1048576;
const SESSAO_DEMO = '00000000-0000-4000-8000-000000000001';
const PARCEIRO_DEMO = 'Marina Duarte';
// As the program judges received files: programs, scripts and desktop launchers.
const PERIGOSAS = ['.exe', '.msi', '.bat', '.cmd', '.com', '.scr', '.ps1', '.vbs', '.js', '.jse', '.wsf', '.hta', '.lnk', '.reg', '.dll',
  '.desktop'];
const ATRASOS = {
  raizesLocais: 80, listarLocal: 120, raizesRemotas: 250, listarRemoto: 350, escolherArquivos: 300,
  enviar: 60, baixar: 60, cancelar: 40, listarTransferencias: 30, abrirPasta: 30, registro: 200,
};
const FINAIS = new Set(['concluida', 'falhou', 'cancelada']);

// Two Linux desktops in Portuguese, as the program shows them: the home folder and its user
// folders, the system root, and here a removable drive.
const L = '/home/rafael';
const R = '/home/marina';
const PENDRIVE = '/media/rafael/PENDRIVE';
const MESA = 'Área de Trabalho';

// Entries as [name, age in days] (folders) or [name, age, size] (files).
function discoLocal() {
  return {
    '/': [['home', 200], ['media', 30], ['opt', 40], ['usr', 10]],
    '/home': [['rafael', 200]],
    '/media': [['rafael', 30]],
    '/media/rafael': [['PENDRIVE', 30]],
    [L]: [[MESA, 0.2], ['Documentos', 1], ['Downloads', 0.1], ['Imagens', 12], ['Vídeos', 50], ['.xsession-errors', 0.1, 3 * MIB]],
    [`${L}/${MESA}`]: [['Projetos', 2], ['Contrato assinado.pdf', 0.4, 1.8 * MIB], ['planilha-orcamento-2026.xlsx', 3, 248320],
      ['instalador-impressora.deb', 20, 54 * MIB], ['nota.txt', 0.05, 812]],
    [`${L}/${MESA}/Projetos`]: [['cronograma.docx', 2, 96000]],
    [`${L}/Documentos`]: [['Notas fiscais', 4], ['Declaração IR 2026.pdf', 120, 2.4 * MIB], ['procuração.docx', 33, 41200],
      ['backup-sistema-grande.zip', 2, 72704 * MIB]],
    [`${L}/Documentos/Notas fiscais`]: [['NF-000123.xml', 4, 9300], ['NF-000124.xml', 4, 9350], ['NF-000125.xml', 3, 9410]],
    [`${L}/Downloads`]: [['Ondix Viewer', 0.1], ['relatorio-mensal.pdf', 0.1, 3.2 * MIB], ['foto-documento.jpg', 6, 2.1 * MIB]],
    [`${L}/Downloads/Ondix Viewer`]: [],
    [`${L}/Vídeos`]: [],
    [`${L}/Imagens`]: [['ferias-2026-001.jpg', 12, 4.4 * MIB], ['ferias-2026-002.jpg', 12, 4.1 * MIB]],
    [PENDRIVE]: [['Backup', 30], ['leia-me.txt', 400, 1024]],
    [`${PENDRIVE}/Backup`]: [],
  };
}

function discoRemoto() {
  return {
    '/': [['etc', 8], ['home', 400], ['opt', 60], ['usr', 8]],
    '/etc': [['cups', 0.3], ['ssl', 8], ['hostname', 400, 14]],
    '/etc/ssl': [['private', 8], ['openssl.cnf', 60, 12411]],
    '/home': [['marina', 400]],
    [R]: [[MESA, 0.3], ['Documentos', 0.9], ['Downloads', 0.2], ['Imagens', 30], ['Vídeos', 90]],
    [`${R}/${MESA}`]: [['relatorio.pdf', 0.05, 6.7 * MIB], ['Sistema Contábil.desktop', 90, 2200], ['lista de pendências.txt', 0.8, 3400]],
    [`${R}/Documentos`]: [['Clientes', 3], ['Contratos 2026', 1], ['balancete-setembro.xlsx', 0.9, 512000],
      ['relatorio-anual-2025.pdf', 45, 14.2 * MIB], ['planilha-corrompido.xlsx', 5, 330000], ['arquivo-bloqueado.db', 0.01, 8 * MIB],
      ['Ata de reunião.docx', 7, 58000]],
    [`${R}/Documentos/Clientes`]: [['cadastro-clientes.csv', 3, 1.2 * MIB], ['contrato-prestacao-servicos.pdf', 15, 880000]],
    [`${R}/Documentos/Contratos 2026`]: [],
    [`${R}/Downloads`]: [['Ondix Viewer', 0.2], ['boleto-outubro.pdf', 0.2, 210000], ['driver-scanner.zip', 9, 38 * MIB]],
    [`${R}/Downloads/Ondix Viewer`]: [],
    [`${R}/Vídeos`]: [],
    [`${R}/Imagens`]: [['logo-empresa.png', 30, 156000]],
  };
}

function montar(bruto, agora) {
  const disco = {};
  for (const [pasta, itens] of Object.entries(bruto)) {
    disco[pasta] = itens.map(([nome, idade, tamanho]) => ({
      nome,
      pasta: tamanho === undefined,
      tamanho: tamanho === undefined ? 0 : Math.round(tamanho),
      modificado: Math.floor(agora / 1000 - idade * 86400),
    }));
  }
  return disco;
}

// The roots in the program's order: home, its user folders, then the mounted disks.
function raizes(u, comPendrive) {
  return [
    { caminho: u, rotulo: 'Pasta pessoal', tipo: 'home' },
    { caminho: `${u}/${MESA}`, rotulo: MESA, tipo: 'desktop' },
    { caminho: `${u}/Documentos`, rotulo: 'Documentos', tipo: 'documents' },
    { caminho: `${u}/Downloads`, rotulo: 'Downloads', tipo: 'downloads' },
    { caminho: `${u}/Imagens`, rotulo: 'Imagens', tipo: 'pasta' },
    { caminho: `${u}/Vídeos`, rotulo: 'Vídeos', tipo: 'pasta' },
    { caminho: '/', rotulo: 'Disco local (/)', tipo: 'drive' },
    ...(comPendrive ? [{ caminho: PENDRIVE, rotulo: `Unidade removível (${PENDRIVE})`, tipo: 'drive' }] : []),
  ];
}

// Trailing slashes go, except for the root itself.
function normalizar(caminho) {
  return caminho.replace(/\/+$/, '') || '/';
}

function ultimo(caminho) {
  const partes = normalizar(caminho).split('/');
  return partes[partes.length - 1];
}

function pai(caminho) {
  const c = normalizar(caminho);
  const i = c.lastIndexOf('/');
  if (i < 0 || c === '/') return null;
  return c.slice(0, i) || '/';
}

export class FilesBackendMock {
  constructor(parametros = new URLSearchParams(location.search)) {
    this.tipo = 'mock';
    this.escala = parametros.get('rapido') ? 0.1 : 1;
    this.permissao = parametros.get('arqPermissao') === 'negada' ? 'negada' : 'liberada';
    const agora = Date.now();
    this.local = montar(discoLocal(), agora);
    this.remoto = montar(discoRemoto(), agora);
    this.ouvintes = new Map();
    this.transferencias = new Map();
    this.timers = new Map();
    this.proximoId = 1;
    this.soltar = new Set();
    this.log = parametros.get('registro') === 'vazio' ? [] : [
      ['relatorio-anual-2025.pdf', 'enviado', 14.2 * MIB, 'concluido', 52],
      ['balancete-setembro.xlsx', 'enviado', 512000, 'concluido', 48],
      ['instalador-impressora.deb', 'recebido', 54 * MIB, 'recusado', 31],
      ['Contrato assinado.pdf', 'recebido', 1.8 * MIB, 'concluido', 22],
      ['planilha-corrompido.xlsx', 'recebido', 330000, 'falhou', 9],
      ['foto-documento.jpg', 'enviado', 2.1 * MIB, 'cancelado', 3],
    ].map(([nome, direcao, tamanho, resultado, min]) => ({ nome, direcao, horario: agora - min * 60000, tamanho: Math.round(tamanho), resultado }));
    ouvirArrastos((e) => this.simularSoltar(e), (arquivos) => ({
      caminhos: arquivos.map((a) => `${L}/${MESA}/${a.name}`),
    }));
    window.oxArquivos = {
      soltar: (caminhos) => this.simularSoltar({ tipo: 'soltar', caminhos, x: innerWidth / 2, y: innerHeight / 2 }),
      atividade: (nome = 'relatorio.pdf') => this.simularAtividade(nome),
      negar: () => this.definirPermissao('negada'),
      liberar: () => this.definirPermissao('liberada'),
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

  on(nome, f) {
    if (!this.ouvintes.has(nome)) this.ouvintes.set(nome, new Set());
    this.ouvintes.get(nome).add(f);
    return () => this.ouvintes.get(nome)?.delete(f);
  }

  simular(nome, payload) {
    queueMicrotask(() => {
      for (const f of this.ouvintes.get(nome) ?? []) f(payload);
    });
  }

  definirPermissao(p) {
    this.permissao = p;
  }

  listar(disco, caminho) {
    const c = normalizar(caminho);
    const itens = disco[c];
    if (!itens) throw { codigo: 'not_found' };
    return { caminho: c, entradas: itens.map((e) => ({ ...e })), proximoCursor: null };
  }

  raizesLocais() { return this.responder('raizesLocais', () => raizes(L, true)); }
  listarLocal(caminho) { return this.responder('listarLocal', () => this.listar(this.local, caminho)); }
  raizesRemotas() {
    return this.responder('raizesRemotas', () => {
      if (this.permissao === 'negada') throw { codigo: 'not_allowed' };
      return raizes(R, false);
    });
  }
  listarRemoto(caminho) {
    return this.responder('listarRemoto', () => {
      if (this.permissao === 'negada') throw { codigo: 'not_allowed' };
      if (normalizar(caminho) === '/etc/ssl/private') throw { codigo: 'access_denied' };
      return this.listar(this.remoto, caminho);
    });
  }
  escolherArquivos() {
    return this.responder('escolherArquivos', () => [`${L}/${MESA}/Contrato assinado.pdf`, `${L}/${MESA}/nota.txt`]);
  }

  iniciar(disco, caminhos, direcao, pasta) {
    const ids = [];
    const ignorados = [];
    for (const caminho of caminhos) {
      const nome = ultimo(caminho);
      const entrada = disco[pai(caminho) ?? '']?.find((e) => e.nome === nome);
      if (entrada?.pasta) {
        ignorados.push({ caminho, motivo: 'pasta' });
        continue;
      }
      const id = this.proximoId++;
      const perigoso = direcao === 'recebimento' && PERIGOSAS.some((x) => nome.toLowerCase().endsWith(x));
      this.atualizar({
        id, sessionId: SESSAO_DEMO, nome, direcao,
        tamanho: entrada ? entrada.tamanho : Math.round(1.5 * MIB + (caminho.length % 7) * 700000),
        transferido: 0, estado: 'aguardando', pasta: pasta ?? null, criadaEm: Date.now(), perigoso,
      });
      ids.push(id);
      this.agendar(id, 400 + 150 * ids.length, () => this.comecar(id));
    }
    return { ids, ignorados };
  }

  enviar(caminhos, destino) { return this.responder('enviar', () => this.iniciar(this.local, caminhos, 'envio', destino)); }
  baixar(caminhos, destino) { return this.responder('baixar', () => this.iniciar(this.remoto, caminhos, 'recebimento', destino)); }

  agendar(id, ms, f, repetir = false) {
    clearTimeout(this.timers.get(id));
    clearInterval(this.timers.get(id));
    this.timers.set(id, (repetir ? setInterval : setTimeout)(f, ms * this.escala));
  }

  parar(id) {
    clearTimeout(this.timers.get(id));
    clearInterval(this.timers.get(id));
    this.timers.delete(id);
  }

  comecar(id) {
    const t = this.transferencias.get(id);
    if (t?.estado !== 'aguardando') return;
    const nome = t.nome.toLowerCase();
    if (nome.includes('grande')) return this.atualizar({ ...t, estado: 'falhou', motivo: 'too_large' });
    if (nome.includes('bloqueado')) return this.atualizar({ ...t, estado: 'falhou', motivo: 'access_denied' });
    this.atualizar({ ...t, estado: 'transferindo' });
    const passo = ((3 + 2.5 * (id % 4)) * MIB) / 4;
    this.agendar(id, 250, () => {
      const a = this.transferencias.get(id);
      if (a?.estado !== 'transferindo') return this.parar(id);
      const transferido = Math.min(a.tamanho, a.transferido + passo);
      if (transferido < a.tamanho) return this.atualizar({ ...a, transferido });
      this.atualizar({ ...a, transferido, estado: 'verificando' });
      this.agendar(id, 500, () => {
        const v = this.transferencias.get(id);
        if (v?.estado !== 'verificando') return;
        if (v.nome.toLowerCase().includes('corrompido')) this.atualizar({ ...v, estado: 'falhou', motivo: 'checksum_mismatch' });
        else this.atualizar({ ...v, estado: 'concluida' });
      });
    }, true);
  }

  // Every state change: a final state new for the record adds a log entry; then the record is
  // stored and a copy emitted.
  atualizar(t) {
    const antes = this.transferencias.get(t.id);
    if (FINAIS.has(t.estado) && antes?.estado !== t.estado) {
      const resultado = t.motivo === 'not_allowed' ? 'recusado'
        : { concluida: 'concluido', falhou: 'falhou', cancelada: 'cancelado' }[t.estado];
      this.log.push({ nome: t.nome, direcao: t.direcao === 'envio' ? 'enviado' : 'recebido', horario: Date.now(), tamanho: t.tamanho, resultado });
    }
    this.transferencias.set(t.id, { ...t });
    this.simular('transferencia', { ...t });
  }

  // Like the program: a transfer named under another session than the demonstration's is not
  // one of its transfers, whatever its id.
  cancelar(id, sessionId = null) {
    return this.responder('cancelar', () => {
      if (sessionId && sessionId !== SESSAO_DEMO) throw { codigo: 'sem_sessao' };
      this.parar(id);
      const t = this.transferencias.get(id);
      if (t && !FINAIS.has(t.estado)) this.atualizar({ ...t, estado: 'cancelada', canceladaPor: 'local' });
    });
  }

  listarTransferencias() { return this.responder('listarTransferencias', () => [...this.transferencias.values()].map((t) => ({ ...t }))); }
  abrirPasta(id, sessionId = null) {
    return this.responder('abrirPasta', () => {
      if (sessionId && sessionId !== SESSAO_DEMO) throw { codigo: 'sem_sessao' };
      console.info('abrir pasta da transferência', id);
    });
  }
  registro() { return this.responder('registro', () => this.log.map((e) => ({ ...e }))); }

  semear(registros) {
    const agora = Date.now();
    registros.forEach((r, i) => {
      this.atualizar({ ...r, sessionId: SESSAO_DEMO, criadaEm: agora - (registros.length - i) * 1000 });
      this.proximoId = Math.max(this.proximoId, r.id + 1);
    });
  }

  progredir(id, bytesPorSegundo) {
    this.agendar(id, 250, () => {
      const t = this.transferencias.get(id);
      if (t?.estado !== 'transferindo' && t?.estado !== 'retomando') return this.parar(id);
      this.atualizar({ ...t, transferido: Math.min(t.tamanho - 1, t.transferido + bytesPorSegundo / 4) });
    }, true);
  }

  simularAtividade(nome, acao = 'baixando', fim = false) {
    this.simular('atividade', { sessionId: SESSAO_DEMO, transferId: 900, parceiro: PARCEIRO_DEMO, nome, acao, fim });
  }

  aoSoltarArquivos(f) {
    this.soltar.add(f);
    return () => this.soltar.delete(f);
  }

  simularSoltar(e) {
    for (const f of this.soltar) f(e);
  }
}
